/*
 * Hands out zero-filled, aligned blocks, first asking an optional process-wide gate that can
 * refuse the request.
 */
#include "resample/memory.h"

#include <cstdlib>
#include <cstring>

#include "resample/resample.h"

namespace velgor {

namespace {
ResampleAllocGate g_alloc_gate = nullptr;
}  // namespace

void resampler_set_alloc_gate(ResampleAllocGate gate) { g_alloc_gate = gate; }

namespace resample_detail {

void* alloc_zeroed(size_t bytes) {
  if (g_alloc_gate && !g_alloc_gate(bytes)) return nullptr;
  // Keeps the size a multiple of the alignment: 33 becomes 64, 0 becomes 32.
  const size_t rounded = bytes == 0 ? 32 : (bytes + 31) / 32 * 32;
  void* p = std::aligned_alloc(32, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

}  // namespace resample_detail
}  // namespace velgor
