// Playback through the host's sound system (--output alsa:NAME). Kept apart
// so that alsa-lib's headers meet none of the driver's record definitions.
#pragma once

#include <string>

#include "core/output.h"

namespace velgor::driver {

// Opens and closes `device` once to see that it can be had; "" when it can,
// otherwise why not.
std::string probe_alsa_output(const std::string& device);

// One ALSA playback handle per stream, non-blocking: what the device cannot
// take at once is dropped rather than holding up the driver's other clients.
OutputFactory alsa_output(const std::string& device);

}  // namespace velgor::driver
