// Vectorised dot products of the filter loop. The caller walks the positions
// and hands over a batch of outputs whose taps all lie inside the input; the
// kernel computes them and writes the rounded, clamped samples.
#pragma once

#include <cstddef>
#include <cstdint>

// The vector kernels exist on x86; elsewhere the reference loop is the only
// one. Their files compile everywhere and hold nothing off x86.
#if defined(__x86_64__) || defined(__i386__)
#define VELGOR_RESAMPLE_X86 1
#else
#define VELGOR_RESAMPLE_X86 0
#endif

// A kernel file is compiled for the baseline processor; the code between
// these marks is compiled for the instruction set `isa` and runs only where
// the processor has it. (Flags for the whole file would also build the inline
// functions of shared headers for that set, and the linker might keep those
// copies for every caller.) gcc takes a target pragma, clang an attribute
// pragma.
#define VELGOR_PRAGMA(x) _Pragma(#x)
#if defined(__clang__)
#define VELGOR_TARGET_BEGIN(isa) \
  VELGOR_PRAGMA(clang attribute push(__attribute__((target(isa))), apply_to = function))
#define VELGOR_TARGET_END VELGOR_PRAGMA(clang attribute pop)
#else
#define VELGOR_TARGET_BEGIN(isa) VELGOR_PRAGMA(GCC push_options) VELGOR_PRAGMA(GCC target(isa))
#define VELGOR_TARGET_END VELGOR_PRAGMA(GCC pop_options)
#endif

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
// (sum + 16384) >> 15 clamped to 16 bits. A kernel may be called only where
// its cpu_has_ function says true (always false off x86).
void dot_batch_sse2(DotBatch& b);
void dot_batch_avx2(DotBatch& b);
bool cpu_has_sse2();
bool cpu_has_avx2();

}  // namespace velgor::resample_detail
