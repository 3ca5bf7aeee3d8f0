#include "resample/kernel.h"

#if VELGOR_RESAMPLE_X86

#include <immintrin.h>

namespace velgor::resample_detail {

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

VELGOR_TARGET_BEGIN("avx2")

namespace {

inline __m256i madd(const int16_t* s, const int16_t* t) {
  return _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)),
                           _mm256_load_si256(reinterpret_cast<const __m256i*>(t)));
}

// Sixteen taps a step; an odd last unit of eight is multiplied with the
// zero taps that pad its row, which costs less than a separate half step.
inline __m256i dot(const int16_t* s, const int16_t* t, int32_t units) {
  __m256i acc = madd(s, t);
  for (int32_t j = 16; j < 8 * units; j += 16) acc = _mm256_add_epi32(acc, madd(s + j, t + j));
  return acc;
}

// [sum(v[0]), ..., sum(v[7])] as eight packed, rounded, clamped samples.
inline __m128i finish(const __m256i (&v)[8]) {
  const __m256i a0 = _mm256_hadd_epi32(v[0], v[1]);
  const __m256i a1 = _mm256_hadd_epi32(v[2], v[3]);
  const __m256i a2 = _mm256_hadd_epi32(v[4], v[5]);
  const __m256i a3 = _mm256_hadd_epi32(v[6], v[7]);
  const __m256i b0 = _mm256_hadd_epi32(a0, a1);  // lanes: low and high halves of v0..v3
  const __m256i b1 = _mm256_hadd_epi32(a2, a3);
  const __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20),
                                       _mm256_permute2x128_si256(b0, b1, 0x31));
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(16384)), 15);
  return _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

using vec = __m256i;

#include "resample/kernel_loop.inc"

}  // namespace

void dot_batch_avx2(DotBatch& b) { run_batch(b); }

VELGOR_TARGET_END

}  // namespace velgor::resample_detail

#else

namespace velgor::resample_detail {
bool cpu_has_avx2() { return false; }
}  // namespace velgor::resample_detail

#endif
