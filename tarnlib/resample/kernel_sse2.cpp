/*
 * Computes SSE2 dot products of 16-bit samples and taps, eight products per step, then rounds and
 * packs eight accumulators into eight 16-bit outputs. Off x86, only a feature check answering
 * false is built.
 */
#include "resample/kernel.h"

#if VELGOR_RESAMPLE_X86

#include <emmintrin.h>

namespace velgor::resample_detail {

// x86-64 always has SSE2; 32-bit x86 may not.
bool cpu_has_sse2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse2");
}

VELGOR_TARGET_BEGIN("sse2")

namespace {

inline __m128i madd(const int16_t* s, const int16_t* t) {
  // Samples may start at any address, but taps must be 16-byte aligned or the load faults.
  return _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

inline __m128i dot(const int16_t* s, const int16_t* t, int32_t units) {
  // Sixteen taps are read even when units is 1, so shorter rows need padding.
  __m128i acc = _mm_add_epi32(madd(s, t), madd(s + 8, t + 8));
  for (int32_t j = 16; j < 8 * units; j += 8) acc = _mm_add_epi32(acc, madd(s + j, t + j));
  return acc;
}

// [sum(a), sum(b), sum(c), sum(d)]
inline __m128i reduce4(__m128i a, __m128i b, __m128i c, __m128i d) {
  // ab holds a0+a2, b0+b2, a1+a3, b1+b3.
  const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
  const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
  return _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
}

inline __m128i round_shift(__m128i sum) {
  // Adding half of 32768 rounds to nearest: 49152 (1.5) gives 2.
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(16384)), 15);
}

// The saturating pack is the clamp to 16 bits.
inline __m128i finish(const __m128i (&v)[8]) {
  return _mm_packs_epi32(round_shift(reduce4(v[0], v[1], v[2], v[3])),
                         round_shift(reduce4(v[4], v[5], v[6], v[7])));
}

using vec = __m128i;

#include "resample/kernel_loop.inc"

}  // namespace

void dot_batch_sse2(DotBatch& b) { run_batch(b); }

VELGOR_TARGET_END

}  // namespace velgor::resample_detail

#else

namespace velgor::resample_detail {
bool cpu_has_sse2() { return false; }
}  // namespace velgor::resample_detail

#endif
