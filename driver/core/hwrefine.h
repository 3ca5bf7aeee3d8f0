// Hardware-parameter refinement as ALSA does it: the record's masks and
// intervals are intersected with what a stream direction can do and with
// the rules that tie the parameters together (frame bits = sample bits x
// channels, bytes = frames x frame bits / 8, time = frames / rate, buffer =
// period x periods), until nothing narrows any more.
#pragma once

#include <cstdint>

#include "core/config.h"
#include "velgor.h"

namespace velgor::driver {

// The configuration a fully chosen record stands for.
struct HwSetup {
  uint32_t format = 0;
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t period_frames = 0;
  uint32_t periods = 0;
  uint32_t buffer_frames = 0;
  uint32_t sample_bits = 0;
  uint32_t frame_bytes() const { return sample_bits / 8 * channels; }
};

// Narrows `p` in place: 0, or VELGOR_EINVAL when no configuration is left (then `p`
// is left as it was given).
int32_t hw_refine(snd_pcm_hw_params& p, const StreamCaps& caps);

// Refines, then picks one value for every parameter still open (the first
// access and format, the fewest channels, the lowest rate, the shortest
// period, the fewest periods, the largest buffer), refining after each.
// 0 with `setup` filled, or VELGOR_EINVAL.
int32_t hw_choose(snd_pcm_hw_params& p, const StreamCaps& caps, HwSetup& setup);

}  // namespace velgor::driver
