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
  const size_t rounded = bytes == 0 ? 32 : (bytes + 31) / 32 * 32;
  void* p = std::aligned_alloc(32, rounded);
  if (p) std::memset(p, 0, rounded);
  return p;
}

int16_t* alloc_sparse_samples(int32_t count, void** block) {
  const size_t bytes = sizeof(int16_t) * static_cast<size_t>(count) + 32;
  *block = nullptr;
  if (g_alloc_gate && !g_alloc_gate(bytes)) return nullptr;
  // calloc clears only memory that was in use before.
  void* p = std::calloc(bytes, 1);
  if (!p) return nullptr;
  *block = p;
  const auto at = (reinterpret_cast<uintptr_t>(p) + 31) & ~uintptr_t{31};
  return reinterpret_cast<int16_t*>(at);
}

}  // namespace resample_detail
}  // namespace velgor
