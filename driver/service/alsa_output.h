// Playback through the host's sound system (--output alsa:NAME). Kept apart
// so that alsa-lib's headers meet none of the driver's record definitions.
#pragma once

#include <string>

#include "core/output.h"

namespace velgor::driver {

// Opens and closes `device` once to see that it can be had; "" when it can,
// otherwise why not. A device that does not answer within a call's deadline
// ends the process at once, saying so, with status 1.
std::string probe_alsa_output(const std::string& device);

// One ALSA playback handle per stream, each opened, fed and closed on a
// thread of its own, so that a sound server that hangs or dies holds up no
// caller: the caller's frames are queued and what the queue cannot take is
// dropped. A call past its deadline ends that stream's output, and no new
// stream gets output until the call has come back.
OutputFactory alsa_output(const std::string& device);

}  // namespace velgor::driver
