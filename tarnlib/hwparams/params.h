// Building and narrowing the hardware-parameter record sent to the driver.
//
// Results: 1 narrowed, 0 unchanged, VELGOR_EINVAL invalid argument or no value left.
// Bounds are unsigned 32-bit; the one-up and one-down steps wrap.
#pragma once

#include <cstdint>

#include "velgor.h"

namespace velgor {

// Values a mask parameter can hold: one bit each in snd_mask.
inline constexpr uint32_t kMaskBits = sizeof(snd_mask::bits) * 8;

// Narrows `i` to its intersection with `v`. Only the openmin, openmax and
// integer bits of `v` are read; the empty bit of `i` is not looked at.
int32_t interval_refine(snd_interval* i, const snd_interval* v);

// Narrows `i` to the single whole number `value`.
int32_t interval_refine_set(snd_interval* i, uint32_t value);

// Parameter `var` (0..3 or 8..19) allows any value and is marked in rmask and
// cmask. Any other index is ignored.
void hw_param_any(snd_pcm_hw_params* p, int var);

// Resets the whole record: every parameter any, marked, info all ones,
// everything else zero.
void hw_params_any(snd_pcm_hw_params* p);

// Narrows parameter `var` to `value` (dir 0), to the values just below it
// (dir < 0) or just above it (dir > 0). Marks the parameter unless the result
// is 0. A mask target of 256 or more has no bit in the mask: the mask is
// emptied and the result is VELGOR_EINVAL.
int32_t hw_param_set(snd_pcm_hw_params* p, int var, uint32_t value, int dir);

// The interval of parameter `var` inside the record. Unchecked: pass 8..19.
snd_interval* hw_param_interval(snd_pcm_hw_params* p, int var);
const snd_interval* hw_param_interval(const snd_pcm_hw_params* p, int var);

}  // namespace velgor
