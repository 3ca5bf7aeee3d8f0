// The resampler's allocations, all through one place so that tests can refuse
// any of them (resampler_set_alloc_gate).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velgor::resample_detail {

// 32-byte aligned, zero-filled; nullptr when refused or out of memory.
void* alloc_zeroed(size_t bytes);

inline int16_t* alloc_samples(int32_t count) {
  return static_cast<int16_t*>(alloc_zeroed(sizeof(int16_t) * static_cast<size_t>(count)));
}

}  // namespace velgor::resample_detail
