// The PCM side of a host card: what each PCM device can do, read from its
// own hardware-parameter space, and streams on it.
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>
#include <vector>

#include "core/card_model.h"

namespace velgor::driver {

// The PCM instances of the card behind `ctl`: each PCM device of a hardware
// card ("hw:N,D"), or the PCM of the same name for a plugin or sound server.
// `pcm_names` gets the ALSA PCM name of each instance.
std::vector<PcmInstance> alsa_pcm_instances(snd_ctl_t* ctl, const std::string& ctl_name,
                                            std::vector<std::string>& pcm_names);

// What one direction of the PCM `name` can do, from its hardware-parameter
// space (`present` false when it cannot be opened that way). `max_channels`
// caps what it offers: the library widens every stream to the most
// channels a device takes, and a sound server takes 32 for a stereo sink.
StreamCaps alsa_stream_caps(const std::string& name, snd_pcm_stream_t direction, uint32_t max_channels);

// A stream of direction 0 (playback) or 1 (capture) on PCM `name`, opened
// non-blocking; nothing, with the reason in `error`, when it cannot be had.
std::unique_ptr<PcmDevice> open_alsa_pcm(const std::string& name, int32_t direction, int32_t& error);

}  // namespace velgor::driver
