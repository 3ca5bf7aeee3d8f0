// Hardware-parameter records for the stream tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frames.h"
#include "velgor.h"

namespace velgor::driver::test::params {

// Parameters as the library sends them: everything open, then narrowed.
inline snd_pcm_hw_params any_params() {
  snd_pcm_hw_params p{};
  for (auto& m : p.masks) m.bits[0] = m.bits[1] = 0xFFFFFFFFu;
  for (auto& i : p.intervals) i = snd_interval{0, 0xFFFFFFFFu, 0};
  p.rmask = p.cmask = 0x000FFF0F;
  p.info = 0xFFFFFFFFu;
  return p;
}

inline snd_interval& iv(snd_pcm_hw_params& p, int var) { return p.intervals[var - SND_PCM_HW_PARAM_FIRST_INTERVAL]; }
inline void set(snd_pcm_hw_params& p, int var, uint32_t v) { iv(p, var) = snd_interval{v, v, SND_INTERVAL_INTEGER}; }
inline void set_mask(snd_pcm_hw_params& p, int var, uint32_t v) {
  p.masks[var] = snd_mask{};
  p.masks[var].bits[v / 32] = 1u << (v % 32);
}

// A record chosen the library's way: 16-bit, `ch` channels, `rate`,
// `periods` periods of `period` frames.
inline snd_pcm_hw_params chosen(uint32_t ch, uint32_t rate, uint32_t period, uint32_t periods) {
  snd_pcm_hw_params p = any_params();
  set_mask(p, SND_PCM_HW_PARAM_ACCESS, SND_PCM_ACCESS_RW_INTERLEAVED);
  set_mask(p, SND_PCM_HW_PARAM_FORMAT, 2);
  set(p, SND_PCM_HW_PARAM_SAMPLE_BITS, 16);
  set(p, SND_PCM_HW_PARAM_FRAME_BITS, 16 * ch);
  set(p, SND_PCM_HW_PARAM_CHANNELS, ch);
  set(p, SND_PCM_HW_PARAM_RATE, rate);
  set(p, SND_PCM_HW_PARAM_PERIODS, periods);
  set(p, SND_PCM_HW_PARAM_BUFFER_SIZE, period * periods);
  set(p, SND_PCM_HW_PARAM_BUFFER_BYTES, period * periods * 2 * ch);
  set(p, SND_PCM_HW_PARAM_PERIOD_SIZE, period);
  set(p, SND_PCM_HW_PARAM_PERIOD_BYTES, period * 2 * ch);
  return p;
}

// The requests that set up the open playback stream `id`, each answered
// with 0: stereo at `rate` in `periods` periods of `period` frames, woken a
// period at a time, started by its first frame and stopped at its buffer's
// end; then prepared.
inline std::vector<std::vector<std::byte>> playback_setup(int32_t id, uint32_t rate, uint32_t period,
                                                          uint32_t periods) {
  const snd_pcm_hw_params hw = chosen(2, rate, period, periods);
  snd_pcm_sw_params sw{};
  sw.avail_min = period;
  sw.start_threshold = 1;
  sw.stop_threshold = period * periods;
  const request_block prep = block(id);
  return {frame(REQ_PCM_HW_PARAMS, block(id), hw), frame(REQ_PCM_SW_PARAMS, block(id), sw),
          frame(REQ_PCM_PREPARE, &prep, sizeof prep, nullptr, 0)};
}

}  // namespace velgor::driver::test::params
