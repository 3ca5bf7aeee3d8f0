#include "resample/kernel.h"

#if VELGOR_RESAMPLE_X86

#include <immintrin.h>

#include <cstring>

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
  // [b0 high | b1 low] + [b0 low | b1 high]: a blend in place of a second
  // lane permute, which has a single port.
  const __m256i sum = _mm256_add_epi32(_mm256_permute2x128_si256(b0, b1, 0x21),
                                       _mm256_blend_epi32(b0, b1, 0xF0));
  const __m256i t = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(16384)), 15);
  return _mm_packs_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
}

using vec = __m256i;

#include "resample/kernel_loop.inc"

inline __m256i broadcast_pair(const int16_t* s) {
  int32_t v;
  std::memcpy(&v, s, sizeof v);
  return _mm256_set1_epi32(v);
}

inline __m256i round_shift(__m256i sum) {
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(16384)), 15);
}

// `groups` whole groups from the table of columns, from group `first` of the
// table whose start lies on input sample `base`: every pair of input samples
// of a group's window goes to all eight lanes and meets each output's
// coefficients for it. Two sums per channel halve the chain of additions.
template <bool Stereo, bool Duplicate>
void run_columns(const DotBatch& b, int32_t first, int32_t base, int32_t groups, int16_t* d) {
  const Columns& t = *b.columns;
  const int32_t pairs = t.pairs;
  const ptrdiff_t rows = static_cast<ptrdiff_t>(pairs) * 2 * Columns::kLanes;
  const int16_t* left = b.src[0] + base;
  const int16_t* right = b.src[1] + base;
  const int16_t* k = t.coefs + first * rows;
  int32_t g = first;
  // Lanes 0-3 hold four lefts then four rights, lanes 4-7 the next four
  // of each: into left, right pairs.
  const __m256i interleave = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,
                                              0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  for (int32_t n = 0; n < groups; ++n) {
    const int16_t* l = left + t.starts[g];
    const int16_t* r = right + t.starts[g];
    __m256i l0 = _mm256_setzero_si256(), l1 = l0, r0 = l0, r1 = l0;
    for (int32_t j = 0; j < pairs; j += 2) {
      const __m256i k0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(k + 16 * j));
      const __m256i k1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(k + 16 * j + 16));
      l0 = _mm256_add_epi32(l0, _mm256_madd_epi16(broadcast_pair(l + 2 * j), k0));
      l1 = _mm256_add_epi32(l1, _mm256_madd_epi16(broadcast_pair(l + 2 * j + 2), k1));
      if (Stereo) {
        r0 = _mm256_add_epi32(r0, _mm256_madd_epi16(broadcast_pair(r + 2 * j), k0));
        r1 = _mm256_add_epi32(r1, _mm256_madd_epi16(broadcast_pair(r + 2 * j + 2), k1));
      }
    }
    // The saturating packs are the clamp to 16 bits.
    const __m256i ls = round_shift(_mm256_add_epi32(l0, l1));
    if (Stereo) {
      const __m256i rs = round_shift(_mm256_add_epi32(r0, r1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                          _mm256_shuffle_epi8(_mm256_packs_epi32(ls, rs), interleave));
      d += 16;
    } else {
      const __m128i s = _mm_packs_epi32(_mm256_castsi256_si128(ls), _mm256_extracti128_si256(ls, 1));
      if (Duplicate) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_unpacklo_epi16(s, s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8), _mm_unpackhi_epi16(s, s));
        d += 16;
      } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), s);
        d += 8;
      }
    }
    k += rows;
    if (++g == t.groups) {
      g = 0;
      k = t.coefs;
      left += t.advance;
      right += t.advance;
    }
  }
}

// Outputs up to the next group of the table one by one, then whole groups
// side by side, and the rest one by one again.
void run_with_columns(DotBatch& b) {
  constexpr int32_t lanes = Columns::kLanes;
  const Cycle& c = *b.cycle;
  const Columns& t = *b.columns;
  const int32_t width = b.channels == 2 || b.duplicate ? 2 : 1;
  const int32_t at = b.cycle_at, base = b.cycle_base, count = b.count;
  const int32_t lead = (lanes - at % lanes) % lanes < count ? (lanes - at % lanes) % lanes : count;
  const int32_t groups = (count - lead) / lanes;
  DotBatch part = b;
  if (lead > 0) {
    part.count = lead;
    run_batch(part);
  }
  if (groups > 0) {
    // The table's entries run on past the cycle's length.
    int32_t entry = at + lead, start = base;
    if (entry == lanes * t.groups) {
      entry = 0;
      start += t.advance;
    }
    int16_t* d = b.dst + static_cast<ptrdiff_t>(lead) * width;
    if (b.channels == 2)
      run_columns<true, false>(b, entry / lanes, start, groups, d);
    else if (b.duplicate)
      run_columns<false, true>(b, entry / lanes, start, groups, d);
    else
      run_columns<false, false>(b, entry / lanes, start, groups, d);
  }
  const int32_t done = lead + groups * lanes;
  if (done < count) {
    part.cycle_at = at;
    part.cycle_base = base;
    c.move(part.cycle_at, part.cycle_base, done);
    part.count = count - done;
    part.dst = b.dst + static_cast<ptrdiff_t>(done) * width;
    run_batch(part);
  }
  c.move(b.cycle_at, b.cycle_base, count);
}

// Two outputs' left, right sums of eight lanes each, v = [l r l r | l r l r]:
// the pairs added across each 128-bit half.
inline __m256i frame_pairs(__m256i v0, __m256i v1) {
  return _mm256_add_epi32(_mm256_unpacklo_epi64(v0, v1), _mm256_unpackhi_epi64(v0, v1));
}

// [a low + a high | b low + b high], with a blend in place of a second lane
// permute.
inline __m256i fold_lanes(__m256i a, __m256i b) {
  return _mm256_add_epi32(_mm256_permute2x128_si256(a, b, 0x21), _mm256_blend_epi32(a, b, 0xF0));
}

}  // namespace

void dot_batch_avx2(DotBatch& b) { b.columns ? run_with_columns(b) : run_batch(b); }

int32_t stereo_frames_avx2(const FrameBatch& b) {
  constexpr int32_t frames = 8;
  const Cycle& c = *b.cycle;
  __m256i pairs = _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,
                                   0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15);
  // Kept opaque to the optimiser: clang would make each byte shuffle two
  // word shuffles, which share the shuffle ports.
  __asm__("" : "+x"(pairs));
  const int32_t groups = b.count / frames;
  const int32_t* off = c.offsets + b.at;
  const int16_t* row = c.frame_taps + static_cast<ptrdiff_t>(b.at) * Cycle::kFrameRow;
  const int32_t* const off_end = c.offsets + c.length;
  // The period's first frame; it may lie before the block, the outputs' own
  // frames never do.
  const int16_t* period = b.frames + 2 * static_cast<ptrdiff_t>(b.base);
  int16_t* d = b.dst;
  for (int32_t g = 0; g < groups; ++g) {
    __m256i v[frames];
#pragma GCC unroll 8
    for (int32_t j = 0; j < frames; ++j) {
      const int16_t* p = period + 2 * off[j];
      const int16_t* t = row + j * Cycle::kFrameRow;
      const __m256i lo = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), pairs);
      const __m256i hi = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16)), pairs);
      v[j] = _mm256_add_epi32(
          _mm256_madd_epi16(lo, _mm256_load_si256(reinterpret_cast<const __m256i*>(t))),
          _mm256_madd_epi16(hi, _mm256_load_si256(reinterpret_cast<const __m256i*>(t + 16))));
    }
    // Outputs [0 1 | 4 5] and [2 3 | 6 7], so that the pack, which works
    // within halves, leaves all eight in order.
    const __m256i a01 = frame_pairs(v[0], v[1]), a23 = frame_pairs(v[2], v[3]);
    const __m256i a45 = frame_pairs(v[4], v[5]), a67 = frame_pairs(v[6], v[7]);
    const __m256i x = round_shift(fold_lanes(a01, a45));
    const __m256i y = round_shift(fold_lanes(a23, a67));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_packs_epi32(x, y));
    d += 2 * frames;
    off += frames;
    row += frames * Cycle::kFrameRow;
    if (off >= off_end) {
      off -= c.length;
      row -= static_cast<ptrdiff_t>(c.length) * Cycle::kFrameRow;
      period += 2 * c.advance;
    }
  }
  return groups * frames;
}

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
