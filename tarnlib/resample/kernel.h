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
  // `n` outputs on at once: acc = position x out_rate + frac grows by
  // n (q x out_rate + r).
  void skip(int32_t n) {
    const int64_t t = int64_t{frac} + int64_t{n} * r;
    position += static_cast<int32_t>(int64_t{n} * q + t / out_rate);
    frac = static_cast<int32_t>(t % out_rate);
  }
  int32_t sample() const { return position >> 10; }
  int32_t phase() const { return position & 1023; }
};

// Where the rates have a short common period, the positions repeat: after
// `length` outputs the position has moved by exactly `advance` input samples
// and the phases start over. The table lists each output of the period (of
// as many periods as make it at least kPad long):
// its first input sample counted from the period's start, and its taps,
// copied in output order so that a group of outputs reads them in one
// stream. `pad` entries past the end continue into the next period, so that
// a group starting anywhere in the period reads its entries without a wrap.
struct Cycle {
  static constexpr int32_t kPad = 8;
  int32_t length;          // outputs in the table; 0: no table for these rates
  int32_t advance;         // input samples per period
  const int32_t* offsets;  // length + kPad entries
  const int16_t* taps;     // length + kPad rows of the bank's stride
  // For filters of 16 taps: the same rows laid out for stereo frames read
  // straight from interleaved input, kFrameRow taps an entry (see
  // FrameBatch); nullptr for other lengths.
  static constexpr int32_t kFrameRow = 32;
  const int16_t* frame_taps;

  // Where the output `n` entries on from entry `at` of the period starting at
  // input sample `base` is.
  void move(int32_t& at, int32_t& base, int32_t n) const {
    at += n;
    base += at / length * advance;
    at %= length;
  }
};

// Input samples readable past the last one, for the vector loads.
inline constexpr int32_t kLoadPad = 16;

// The period's outputs in groups of eight summed side by side, one output a
// lane, so that no sum is reduced across a vector. The eight outputs of a
// group read one window of input, from sample `starts[g]` of the table's
// start on; row j of the group holds each output's two coefficients for the
// window's samples 2j and 2j + 1 (zero where its taps do not reach). The
// table covers groups x 8 outputs, a whole number of the cycle's lengths,
// entry e being the cycle's entry e modulo its length.
struct Columns {
  static constexpr int32_t kLanes = 8;
  int32_t groups;         // 0: no table for these rates
  int32_t pairs;          // rows per group, even
  int32_t advance;        // input samples per table
  const int32_t* starts;  // per group
  const int16_t* coefs;   // groups x pairs rows of 8 coefficient pairs
};

struct DotBatch {
  const int16_t* src[2];  // filtered channels; kLoadPad samples past the end are readable
  const int16_t* taps;    // padded bank: rows of `stride` taps, zero past the filter, read
                          // by phase only without a cycle, where a pair uses every phase
  int32_t stride;         // a multiple of 16, so every row is 32-byte aligned
  int32_t units;          // taps to multiply, in units of 8: length / 8 rounded up
  Walk at;                // the first output's position; left after the last one
                          // when there is no cycle, untouched when there is
  const Cycle* cycle;     // nullptr: walk the positions one by one
  int32_t cycle_at;       // with a cycle: the first output's entry in it,
  int32_t cycle_base;     // and the input sample its period starts at; both
                          // left where the output after the last one is
  const Columns* columns; // with a cycle, for the kernels that sum side by
                          // side (AVX2); nullptr: none for these rates
  int32_t count;          // outputs (frames), every one with its taps inside the input
  int32_t channels;       // 1 or 2; with 2, frames are written as left, right
  bool duplicate;         // channels 1 only: every sample written twice
  int16_t* dst;
};

// Stereo frames of a 16-tap filter read straight from the caller's
// interleaved block, so that the block is never split into channels. Each
// output's 16 frames are two loads; a byte shuffle turns each into pairs of
// one channel, [L0 L1 R0 R1 L2 L3 R2 R3 | L4 L5 R4 R5 L6 L7 R6 R7], which meet
// the entry's row of the same pairs' coefficients. The row of an entry is
// [c0 c1 c0 c1 c2 c3 c2 c3 | c4 c5 c4 c5 c6 c7 c6 c7], then the same for taps
// 8 to 15; the sums come out as left, right pairs, already in output order.
struct FrameBatch {
  const int16_t* frames;  // interleaved left, right; only the outputs' frames are read
  const Cycle* cycle;     // with frame_taps
  int32_t at;             // the first output's entry in the cycle
  int32_t base;           // the frame its period starts at (may be before `frames`)
  int32_t count;          // outputs, every one with its 16 frames inside the block
  int16_t* dst;           // left, right pairs
};

// Writes whole groups of eight outputs and returns how many outputs that was.
int32_t stereo_frames_avx2(const FrameBatch& b);

// The sum wraps modulo 2^32, as the scalar loop's does; the sample is
// (sum + 16384) >> 15 clamped to 16 bits. A kernel may be called only where
// its cpu_has_ function says true (always false off x86).
void dot_batch_sse2(DotBatch& b);
void dot_batch_avx2(DotBatch& b);
// Interleaved stereo frames into a left and a right array, for the AVX2
// kernel's contexts.
void split_stereo_avx2(const int16_t* in, int32_t frames, int16_t* left, int16_t* right);
bool cpu_has_sse2();
bool cpu_has_avx2();

}  // namespace velgor::resample_detail
