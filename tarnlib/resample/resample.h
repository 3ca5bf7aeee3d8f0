// Rate and channel conversion of interleaved signed 16-bit audio.
//
// Rate conversion is a polyphase FIR filter: 1024 windowed-sinc phases of Q15
// coefficients, built once per rate pair and shared by its contexts. Input the filter cannot use yet (its
// look-ahead) stays in the context and goes in front of the next block, so
// consecutive blocks form one continuous signal.
//
// Channel routes: stereo to mono (the halved sum, rounding towards minus
// infinity), mono to mono, mono to stereo, stereo to stereo, and stereo to six
// channels (left, left/2 + right/2, right, then three silent channels). Output
// layouts without a rule of their own get the filtered front pair followed by
// silence: 3, 4, 5 and 7 or more channels carry left and right (mono: the
// mono sample twice) in channels 0 and 1; mono to six channels is stereo to six
// channels with left = right.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velgor {

namespace resample_detail {
struct FilterBank;
}

inline constexpr int32_t kResamplePhases = 1024;
inline constexpr int32_t kResamplePhaseBits = 10;

// Limits outside which a context is not created: rates above this make the
// step (rate x 1024) overflow, and filters longer than this (rates going down
// by more than 256 times) are refused.
inline constexpr int32_t kResampleMaxRate = 2097151;
inline constexpr int32_t kResampleMaxTaps = 4096;
// Input samples one block may bring, kept ones included: the position, in
// 1/1024 of a sample, must stay within 32 bits.
inline constexpr int32_t kResampleMaxBlock = 1 << 20;

struct resample_filter {
  const int16_t* bank;  // a row of length coefficients for each phase used; shared, read-only
  const int32_t* phase_offset;  // phase p's taps start at bank + phase_offset[p]
  int32_t length;    // taps per phase
  int32_t step;      // in_rate x 1024: position advance per output, over out_rate
  int32_t out_rate;  // denominator of the step
  int32_t position;  // next output, in 1/1024 input samples from the next block's start
  int32_t frac;      // remainder of the step so far, 0 <= frac < out_rate
};

// Filter loops. `reference` is the plain scalar loop, built everywhere; the
// others (x86 only) vectorise the multiply-add over the taps and give
// identical output.
enum class ResampleKernel : int32_t { reference = 0, sse2 = 1, avx2 = 2 };

struct resample_context {
  resample_filter* filter;
  // For filtered channels 0 and 1: the input samples earlier blocks have not
  // consumed, at the start of the array. The same arrays take the next
  // block's samples behind them, so nothing is copied twice; a stereo block
  // that the AVX2 kernel reads in place puts only its first frames there.
  int16_t* kept[2];
  int32_t kept_count;  // samples in each kept array
  float ratio;         // out_rate / in_rate
  int32_t in_channels;
  int32_t out_channels;
  int32_t filter_channels;  // min(in_channels, out_channels), at most 2

  // Storage kept between blocks; it only grows.
  int32_t kept_capacity;      // samples in each kept array
  int16_t* scratch[2];        // per-channel output of the reference loop
  int32_t scratch_capacity;
  const int16_t* taps;        // bank with each row padded to taps_stride, 32-byte rows
  int32_t taps_stride;        // a multiple of 16
  ResampleKernel kernel;
  const resample_detail::FilterBank* bank;  // where `filter->bank` and `taps` live
  bool owns_bank;                           // freed with the context, else shared
};

// A new context, or nullptr: for 3 or more input channels (with a message),
// when memory runs out (with a message), and, silently, for channel counts
// below 1 or rates outside 1..kResampleMaxRate or a filter longer than
// kResampleMaxTaps. Prints to standard output, no line end.
resample_context* resampler_create(int32_t out_channels, int32_t in_channels, int32_t out_rate,
                                   int32_t in_rate);

// Converts `in_frames` frames of `in` and writes frames of out_channels
// samples to `out`, which must have room for resampler_output_room(ctx,
// in_frames) frames. Returns the frames written (0 or more), or
//   -22 (VELGOR_EINVAL): no context or output, no input for in_frames > 0,
//       in_frames < 0, a block of 0 frames on a context that keeps no samples
//       (there is nothing to read), or a block beyond kResampleMaxBlock;
//   -10004 (ERR_NO_MEMORY): the working storage could not grow.
// A refused block writes nothing and leaves the context as it was. A block of
// 0 frames on a context that keeps samples is converted like any other
// (in may then be null).
int32_t resampler_process(resample_context* ctx, int16_t* out, const int16_t* in,
                          int32_t in_frames);

// Output frames `out` must have room for: in_frames x ratio, truncated, + 16.
// -22 for a negative count or one whose output would not fit 30 bits.
int32_t resampler_output_room(const resample_context* ctx, int32_t in_frames);

void resampler_destroy(resample_context* ctx);

// Selecting the filter loop (tests and benchmarks). A new context uses the
// fastest one this processor runs: resample_kernel_for what it has (the
// reference loop without SSE2 and off x86). false: not available here,
// nothing changed.
bool resample_kernel_available(ResampleKernel kernel);
ResampleKernel resample_kernel_for(bool sse2, bool avx2);
ResampleKernel resample_best_kernel();
bool resampler_set_kernel(resample_context* ctx, ResampleKernel kernel);

// Tests: gives the context a bank of its own, which it frees, and lets
// `alter` change the `length` coefficients of each phase the pair uses; the
// copies the kernels read follow. Other contexts of the pair keep the shared
// bank. false: out of memory, nothing changed.
bool resampler_alter_bank(resample_context* ctx, void (*alter)(int16_t* row, int32_t phase, int32_t length));

// Tests: `gate` is asked before every allocation the resampler makes and can
// refuse it (return false). nullptr allows all again. Not thread-safe.
using ResampleAllocGate = bool (*)(size_t bytes);
void resampler_set_alloc_gate(ResampleAllocGate gate);

}  // namespace velgor
