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

// Sixteen taps a step, and an odd last unit of eight in a half-width step
// whose sums land in the low lane (the high lane gains zeros).
inline __m256i dot(const int16_t* s, const int16_t* t, int32_t units) {
  __m256i acc = madd(s, t);
  int32_t j = 16;
  for (; j + 16 <= 8 * units; j += 16) acc = _mm256_add_epi32(acc, madd(s + j, t + j));
  if (j < 8 * units) {
    const __m128i half = _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j)),
                                        _mm_load_si128(reinterpret_cast<const __m128i*>(t + j)));
    acc = _mm256_add_epi32(acc, _mm256_zextsi128_si256(half));
  }
  return acc;
}

// Lanes 0, 2, 4, 6 of a and b plus lanes 1, 3, 5, 7: a horizontal add as
// two single shuffles and an add, cheaper than the horizontal add itself.
inline __m256i pair_sums(__m256i a, __m256i b) {
  const __m256 x = _mm256_castsi256_ps(a), y = _mm256_castsi256_ps(b);
  return _mm256_add_epi32(_mm256_castps_si256(_mm256_shuffle_ps(x, y, 0x88)),
                          _mm256_castps_si256(_mm256_shuffle_ps(x, y, 0xDD)));
}

// [sum(v[0]), ..., sum(v[7])] as eight packed, rounded, clamped samples.
inline __m128i finish(const __m256i (&v)[8]) {
  const __m256i a0 = pair_sums(v[0], v[1]);
  const __m256i a1 = pair_sums(v[2], v[3]);
  const __m256i a2 = pair_sums(v[4], v[5]);
  const __m256i a3 = pair_sums(v[6], v[7]);
  const __m256i b0 = pair_sums(a0, a1);  // lanes: low and high halves of v0..v3
  const __m256i b1 = pair_sums(a2, a3);
  const __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x20),
                                       _mm256_permute2x128_si256(b0, b1, 0x31));
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(16384)), 15);
  return _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

using vec = __m256i;

#include "resample/kernel_loop.inc"

}  // namespace

void dot_batch_avx2(DotBatch& b) { run_batch(b); }

// Sixteen frames at a time: within each 128-bit lane the byte shuffle puts
// four left samples before four right ones, and the two permutes gather the
// lefts and the rights of both loads.
void split_stereo_avx2(const int16_t* in, int32_t frames, int16_t* left, int16_t* right) {
  const __m256i lefts_first = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                               0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  int32_t j = 0;
  for (; j + 16 <= frames; j += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * j + 16));
    // [L0-3 L4-7 | R0-3 R4-7] and the same for frames 8 to 15.
    const __m256i x = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, lefts_first), 0xD8);
    const __m256i y = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, lefts_first), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(left + j), _mm256_permute2x128_si256(x, y, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(right + j), _mm256_permute2x128_si256(x, y, 0x31));
  }
  for (; j < frames; ++j) {
    left[j] = in[2 * j];
    right[j] = in[2 * j + 1];
  }
}

VELGOR_TARGET_END

}  // namespace velgor::resample_detail

#else

namespace velgor::resample_detail {
bool cpu_has_avx2() { return false; }
}  // namespace velgor::resample_detail

#endif
