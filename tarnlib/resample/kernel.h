// Vectorised dot products of the filter loop. The caller walks the positions
// and hands over a batch of outputs whose taps all lie inside the input; the
// kernel computes them and writes the rounded, clamped samples.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace velgor::resample_detail {

// Walks the output positions: `position` in 1/1024 of an input sample, plus
// `frac` / out_rate of that unit, advancing by q + r / out_rate per output.
struct Walk {
  int32_t position, frac;
  int32_t q, r, out_rate;

  // Branch-free (a conditional move): the carry pattern is irregular and
  // would mispredict, and the short chain on frac sets the pace.
  void advance() {
    const int32_t t = frac + r;
    const int32_t u = t - out_rate;
    const bool carry = u >= 0;
    frac = carry ? u : t;
    position += q + carry;
  }
  int32_t sample() const { return position >> 10; }
  int32_t phase() const { return position & 1023; }
};

struct DotBatch {
  const int16_t* src[2];  // filtered channels; 16 samples past the end are readable
  const int16_t* taps;    // padded bank: rows of `stride` taps, zero past the filter
  int32_t stride;         // a multiple of 16, so every row is 32-byte aligned
  int32_t units;          // taps to multiply, in units of 8: length / 8 rounded up
  Walk at;                // the first output's position; left after the last one
  int32_t count;          // outputs (frames), every one with its taps inside the input
  int32_t channels;       // 1 or 2; with 2, frames are written as left, right
  bool duplicate;         // channels 1 only: every sample written twice
  int16_t* dst;
};

// The sum wraps modulo 2^32, as the scalar loop's does; the sample is
// (sum + 16384) >> 15 clamped to 16 bits.
void dot_batch_sse2(DotBatch& b);
void dot_batch_avx2(DotBatch& b);
bool cpu_has_avx2();

// Both kernels work in groups of eight dots (four stereo frames or eight mono
// ones). A short last group repeats its last frame to fill the group.
inline constexpr int32_t kGroupDots = 8;

inline int32_t group_frames(const DotBatch& b) { return b.channels == 2 ? 4 : 8; }

// Writes group `first`, holding `n` frames, from the eight packed samples `r`.
inline void store_group(const DotBatch& b, int32_t first, int32_t n, __m128i r) {
  const bool two = b.channels == 2 || b.duplicate;
  int16_t* d = b.dst + static_cast<ptrdiff_t>(first) * (two ? 2 : 1);
  if (n == group_frames(b)) {
    if (b.duplicate) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(r, r));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi16(r, r));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), r);
    }
    return;
  }
  alignas(16) int16_t s[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(s), r);
  if (b.duplicate) {
    for (int32_t j = 0; j < n; ++j) d[2 * j] = d[2 * j + 1] = s[j];
  } else {
    for (int32_t j = 0; j < n * (two ? 2 : 1); ++j) d[j] = s[j];
  }
}

// Taps of the next output of a group that holds `n` frames: a short last
// group repeats its last frame.
struct GroupCursor {
  int32_t start = 0, row = 0;
  void next(Walk& at, int32_t j, int32_t n, int32_t stride) {
    if (j >= n) return;
    start = at.sample();
    row = at.phase() * stride;
    at.advance();
  }
};

}  // namespace velgor::resample_detail
