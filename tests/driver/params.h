// Hardware-parameter records for the stream tests.
#pragma once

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

}  // namespace velgor::driver::test::params
