// The resampler's allocations, all through one place so that tests can refuse
// any of them (resampler_set_alloc_gate).
#pragma once

#include <cstddef>
#include <cstdint>

namespace velgor::resample_detail {

// 32-byte aligned, zero-filled; nullptr when refused or out of memory.
void* alloc_zeroed(size_t bytes);

// `count` zero samples, 32-byte aligned, for a table of which only some rows
// are ever written or read: memory fresh from the system is zero already and
// is not written here, so the pages of rows never used are never touched.
// `*block` is what to free.
int16_t* alloc_sparse_samples(int32_t count, void** block);

inline int16_t* alloc_samples(int32_t count) {
  return static_cast<int16_t*>(alloc_zeroed(sizeof(int16_t) * static_cast<size_t>(count)));
}

}  // namespace velgor::resample_detail
