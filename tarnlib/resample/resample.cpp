#include "resample/resample.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "resample/bank.h"
#include "resample/kernel.h"
#include "resample/memory.h"
#include "velgor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velgor {

namespace {

using resample_detail::DotBatch;
using KernelFn = void (*)(DotBatch&);

using resample_detail::alloc_samples;
using resample_detail::alloc_zeroed;

const char kTooManyChannels[] = "Resampling with input channels greater than 2 unsupported.";
const char kNoMemory[] = "Can't allocate memory for resample context.";

using resample_detail::kLoadPad;

int16_t clamp16(int32_t v) {
  return static_cast<int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

// The accumulator wraps modulo 2^32; the result is read back as signed.
int16_t finish_sum(uint32_t sum) { return clamp16(static_cast<int32_t>(sum + 16384u) >> 15); }

using resample_detail::Walk;

Walk start_walk(const resample_filter& f) {
  return Walk{f.position, f.frac, f.step / f.out_rate, f.step % f.out_rate, f.out_rate};
}

const int16_t* phase_taps(const resample_filter& f, int32_t phase) {
  return f.bank + f.phase_offset[phase];
}

// Before the first input sample the taps read the input mirrored.
int16_t mirrored_output(const int16_t* src, int32_t total, int32_t s, const int16_t* c,
                        int32_t length) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; ++i) {
    const int32_t at = s + i < 0 ? -(s + i) : s + i;
    sum += static_cast<uint32_t>(src[at % total] * c[i]);
  }
  return finish_sum(sum);
}

// `stride` 2 reads one channel of interleaved stereo frames.
int16_t direct_output(const int16_t* src, const int16_t* c, int32_t length, int32_t stride = 1) {
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += static_cast<uint32_t>(src[stride * i] * c[i]);
  return finish_sum(sum);
}

// The reference filter loop for one channel. Returns the samples written;
// `st` ends where the next output would be.
int32_t reference_loop(const resample_filter& f, const int16_t* src, int32_t total,
                       int16_t* dst, int32_t cap, Walk& st) {
  int32_t k = 0;
  for (; k < cap; ++k) {
    const int32_t phase = st.phase();
    const int32_t s = st.sample();
    const int16_t* c = phase_taps(f, phase);
    if (s < 0)
      dst[k] = mirrored_output(src, total, s, c, f.length);
    else if (s + f.length > total)
      break;
    else
      dst[k] = direct_output(src + s, c, f.length);
    st.advance();
  }
  return k;
}

// One output frame from the filtered samples (right = left for mono input).
void put_frame(int16_t* frame, int32_t out_channels, int16_t left, int16_t right) {
  frame[0] = left;
  if (out_channels == 1) return;
  if (out_channels == 6) {
    frame[1] = static_cast<int16_t>(left / 2 + right / 2);
    frame[2] = right;
    frame[3] = frame[4] = frame[5] = 0;
    return;
  }
  frame[1] = right;
  for (int32_t c = 2; c < out_channels; ++c) frame[c] = 0;
}

// Outputs from `at` on whose taps all lie within `total` samples: output k
// lies at (acc + k step) / out_rate, acc = position x out_rate + frac, and
// needs sample (position >> 10) + length <= total.
int32_t outputs_inside(const Walk& at, int64_t step, int32_t length, int32_t total) {
  const int64_t limit = (int64_t{total} - length + 1) * kResamplePhases * at.out_rate;
  const int64_t acc = int64_t{at.position} * at.out_rate + at.frac;
  if (limit <= acc) return 0;
  return static_cast<int32_t>((limit - acc + step - 1) / step);
}

// The caller's interleaved stereo block, read in place: its frame 0 is
// sample `first` of the filter input. The channel arrays hold the kept
// samples and the block's first frames, enough for every output that starts
// before `first`.
struct BlockFrames {
  const int16_t* frames;
  int32_t first;
};

// `count` outputs from the channel arrays, written to `out` from frame 0 on;
// `st` moves past them.
void split_outputs(const resample_context& ctx, KernelFn kernel, const int16_t* const* src,
                   int32_t count, int16_t* out, Walk& st) {
  const resample_filter& f = *ctx.filter;
  const int32_t oc = ctx.out_channels;
  const bool stereo = ctx.filter_channels == 2;
  // Layouts the kernel writes directly: mono, left/right pairs, mono doubled.
  // Others are assembled from staged batches.
  const bool direct = oc == 1 || oc == 2;
  constexpr int32_t kBatch = 256;
  alignas(16) int16_t staged[2 * kBatch];
  DotBatch b{};
  b.src[0] = src[0];
  b.src[1] = stereo ? src[1] : src[0];
  b.taps = ctx.taps;
  b.stride = ctx.taps_stride;
  b.units = (f.length + 7) / 8;
  b.at = st;
  b.channels = ctx.filter_channels;
  b.duplicate = direct && oc == 2 && !stereo;
  const int32_t entry = resample_detail::cycle_entry(*ctx.bank, st.position, st.frac);
  if (entry >= 0) {
    b.cycle = &ctx.bank->cycle;
    b.cycle_at = entry;
    b.cycle_base = st.sample() - b.cycle->offsets[entry];
    if (ctx.bank->columns.groups > 0) b.columns = &ctx.bank->columns;
  }
  int32_t k = 0;
  while (k < count) {
    b.count = direct || count - k < kBatch ? count - k : kBatch;
    b.dst = direct ? out + static_cast<ptrdiff_t>(k) * oc : staged;
    kernel(b);
    if (!direct) {
      for (int32_t j = 0; j < b.count; ++j) {
        const int16_t left = staged[stereo ? 2 * j : j];
        const int16_t right = stereo ? staged[2 * j + 1] : left;
        put_frame(out + static_cast<ptrdiff_t>(k + j) * oc, oc, left, right);
      }
    }
    k += b.count;
  }
  if (b.cycle)
    st.skip(count);
  else
    st = b.at;
}

// `count` stereo outputs straight from the block's frames, written to `out`
// as left, right pairs; `st` moves past them. Whole groups go through the
// vector kernel, the few left over one by one.
void block_outputs(const resample_context& ctx, const BlockFrames& block, int32_t count,
                   int16_t* out, Walk& st) {
  int32_t done = 0;
#if VELGOR_RESAMPLE_X86
  const resample_detail::Cycle& cycle = ctx.bank->cycle;
  const int32_t entry = resample_detail::cycle_entry(*ctx.bank, st.position, st.frac);
  const resample_detail::FrameBatch b{block.frames, &cycle, entry,
                                      st.sample() - cycle.offsets[entry] - block.first, count, out};
  done = resample_detail::stereo_frames_avx2(b);
  st.skip(done);
#endif
  const resample_filter& f = *ctx.filter;
  for (; done < count; ++done) {
    const int16_t* frame = block.frames + 2 * static_cast<ptrdiff_t>(st.sample() - block.first);
    const int16_t* c = phase_taps(f, st.phase());
    out[2 * done] = direct_output(frame, c, f.length, 2);
    out[2 * done + 1] = direct_output(frame + 1, c, f.length, 2);
    st.advance();
  }
}

// The production loop: both filtered channels in one pass from one shared
// position, the mirrored start in scalar code, the rest in vector kernels
// written straight into `out` where the layout allows. With `block`, the
// outputs that start inside it read it in place.
int32_t fast_loop(const resample_context& ctx, KernelFn kernel, const int16_t* const* src,
                  int32_t total, int16_t* out, int32_t cap, Walk& st, const BlockFrames* block) {
  const resample_filter& f = *ctx.filter;
  const int32_t oc = ctx.out_channels;
  const bool stereo = ctx.filter_channels == 2;
  int32_t k = 0;
  while (k < cap && st.sample() < 0) {
    const int16_t* c = phase_taps(f, st.phase());
    const int16_t left = mirrored_output(src[0], total, st.sample(), c, f.length);
    const int16_t right = stereo ? mirrored_output(src[1], total, st.sample(), c, f.length) : left;
    put_frame(out + static_cast<ptrdiff_t>(k) * oc, oc, left, right);
    ++k;
    st.advance();
  }
  int32_t count = outputs_inside(st, f.step, f.length, total);
  if (count > cap - k) count = cap - k;
  int32_t split = count;
  if (block) {
    // Outputs whose first sample lies before the block.
    split = outputs_inside(st, f.step, 1, block->first);
    if (split > count) split = count;
  }
  split_outputs(ctx, kernel, src, split, out + static_cast<ptrdiff_t>(k) * oc, st);
  k += split;
  if (count > split) {
    block_outputs(ctx, *block, count - split, out + static_cast<ptrdiff_t>(k) * oc, st);
    k += count - split;
  }
  return k;
}

// The vector loop of `kernel`; nullptr for the reference loop, the only one
// off x86.
KernelFn vector_kernel(ResampleKernel kernel) {
#if VELGOR_RESAMPLE_X86
  if (kernel == ResampleKernel::sse2) return resample_detail::dot_batch_sse2;
  if (kernel == ResampleKernel::avx2) return resample_detail::dot_batch_avx2;
#endif
  return nullptr;
}

// Grows both kept arrays (keeping their samples) and, for the reference loop,
// the scratch arrays. All or nothing: on failure the context is unchanged.
bool reserve(resample_context& ctx, int32_t samples, int32_t scratch) {
  const int32_t channels = ctx.filter_channels;
  int16_t* grown[2] = {nullptr, nullptr};
  int16_t* grown_scratch[2] = {nullptr, nullptr};
  int32_t capacity = ctx.kept_capacity;
  int32_t scratch_capacity = ctx.scratch_capacity;
  bool ok = true;
  if (samples + kLoadPad > capacity) {
    capacity = samples + kLoadPad + samples / 2;
    for (int32_t c = 0; c < channels && ok; ++c) ok = (grown[c] = alloc_samples(capacity));
  }
  if (scratch > scratch_capacity) {
    scratch_capacity = scratch + scratch / 2;
    for (int32_t c = 0; c < channels && ok; ++c)
      ok = (grown_scratch[c] = alloc_samples(scratch_capacity));
  }
  if (!ok) {
    for (int32_t c = 0; c < 2; ++c) {
      std::free(grown[c]);
      std::free(grown_scratch[c]);
    }
    return false;
  }
  for (int32_t c = 0; c < channels; ++c) {
    if (grown[c]) {
      if (ctx.kept_count > 0)
        std::memcpy(grown[c], ctx.kept[c], sizeof(int16_t) * static_cast<size_t>(ctx.kept_count));
      std::free(ctx.kept[c]);
      ctx.kept[c] = grown[c];
    }
    if (grown_scratch[c]) {
      std::free(ctx.scratch[c]);
      ctx.scratch[c] = grown_scratch[c];
    }
  }
  ctx.kept_capacity = capacity;
  ctx.scratch_capacity = scratch_capacity;
  return true;
}

// `n` frames of input into the filtered channels' arrays from sample `at` on.
void route_input(resample_context& ctx, const int16_t* in, int32_t n, int32_t at) {
  int16_t* w0 = ctx.kept[0] + at;
  if (ctx.in_channels == 2 && ctx.out_channels == 1) {
    for (int32_t j = 0; j < n; ++j)
      w0[j] = static_cast<int16_t>((int32_t{in[2 * j]} + int32_t{in[2 * j + 1]}) >> 1);
  } else if (ctx.in_channels == 2 && ctx.kernel == ResampleKernel::avx2) {
#if VELGOR_RESAMPLE_X86
    resample_detail::split_stereo_avx2(in, n, w0, ctx.kept[1] + at);
#endif
  } else if (ctx.in_channels == 2) {
    int16_t* w1 = ctx.kept[1] + at;
    int32_t j = 0;
#if defined(__SSE2__)
    // Eight frames at a time: the low halves of each 32-bit pair are the
    // left samples, the high halves the right ones; the packs cannot
    // saturate because both come from 16-bit values.
    for (; j + 8 <= n; j += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * j));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * j + 8));
      const __m128i left = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                                           _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
      const __m128i right = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w0 + j), left);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w1 + j), right);
    }
#endif
    for (; j < n; ++j) {
      w0[j] = in[2 * j];
      w1[j] = in[2 * j + 1];
    }
  } else if (n > 0) {
    std::memcpy(w0, in, sizeof(int16_t) * static_cast<size_t>(n));
  }
}

// AVX2 reads stereo blocks for a 16-tap filter in place, from its period's
// table, rather than splitting them into channels first.
bool reads_in_place(const resample_context& ctx, int32_t in_frames) {
  const resample_filter& f = *ctx.filter;
  return ctx.kernel == ResampleKernel::avx2 && ctx.in_channels == 2 && ctx.out_channels == 2 &&
         in_frames > 0 && ctx.bank->cycle.frame_taps &&
         resample_detail::cycle_entry(*ctx.bank, f.position, f.frac) >= 0;
}

// The filter state starts on the pair's shared bank.
bool attach_filter(resample_context& ctx, int32_t out_rate, int32_t in_rate) {
  auto* f = static_cast<resample_filter*>(alloc_zeroed(sizeof(resample_filter)));
  if (!f) return false;
  bool owned = false;
  const resample_detail::FilterBank* bank = resample_detail::acquire_bank(out_rate, in_rate, &owned);
  if (!bank) {
    std::free(f);
    return false;
  }
  const int32_t centre = (bank->length - 1) / 2;
  f->bank = bank->bank;
  f->phase_offset = bank->phase_offset;
  f->length = bank->length;
  f->step = in_rate * kResamplePhases;
  f->out_rate = out_rate;
  f->frac = 0;
  f->position = -kResamplePhases * centre;
  ctx.filter = f;
  ctx.taps = bank->taps;
  ctx.taps_stride = bank->stride;
  ctx.bank = bank;
  ctx.owns_bank = owned;
  return true;
}

int32_t output_room(float ratio, int32_t in_frames) {
  const float frames = static_cast<float>(in_frames) * ratio;
  if (in_frames < 0 || !(frames < 1073741824.0f)) return VELGOR_EINVAL;
  return static_cast<int32_t>(frames) + 16;
}

}  // namespace

resample_context* resampler_create(int32_t out_channels, int32_t in_channels, int32_t out_rate,
                                   int32_t in_rate) {
  if (in_channels >= 3) {
    std::fputs(kTooManyChannels, stdout);
    return nullptr;
  }
  if (in_channels < 1 || out_channels < 1 || in_rate < 1 || in_rate > kResampleMaxRate ||
      out_rate < 1 || out_rate > kResampleMaxRate)
    return nullptr;
  if (resample_detail::filter_length(out_rate, in_rate) > kResampleMaxTaps) return nullptr;
  void* mem = alloc_zeroed(sizeof(resample_context));
  if (!mem) {
    std::fputs(kNoMemory, stdout);
    return nullptr;
  }
  auto* ctx = new (mem) resample_context{};
  ctx->ratio = static_cast<float>(out_rate) / static_cast<float>(in_rate);
  ctx->in_channels = in_channels;
  ctx->out_channels = out_channels;
  const int32_t smaller = in_channels < out_channels ? in_channels : out_channels;
  ctx->filter_channels = smaller < 2 ? smaller : 2;
  ctx->kernel = resample_best_kernel();
  if (!attach_filter(*ctx, out_rate, in_rate)) {
    std::fputs(kNoMemory, stdout);
    std::free(ctx);
    return nullptr;
  }
  return ctx;
}

int32_t resampler_output_room(const resample_context* ctx, int32_t in_frames) {
  return ctx ? output_room(ctx->ratio, in_frames) : VELGOR_EINVAL;
}

int32_t resampler_process(resample_context* ctx, int16_t* out, const int16_t* in,
                          int32_t in_frames) {
  if (!ctx || !out || in_frames < 0 || (in_frames > 0 && !in)) return VELGOR_EINVAL;
  // With nothing kept and nothing new the mirrored start has no sample to read.
  if (in_frames == 0 && ctx->kept_count == 0) return VELGOR_EINVAL;
  if (in_frames > kResampleMaxBlock - ctx->kept_count) return VELGOR_EINVAL;
  const int32_t cap = output_room(ctx->ratio, in_frames);
  if (cap < 0) return VELGOR_EINVAL;
  const int32_t total = ctx->kept_count + in_frames;
  const KernelFn kernel = vector_kernel(ctx->kernel);
  if (!reserve(*ctx, total, !kernel && ctx->out_channels != 1 ? cap : 0))
    return ERR_NO_MEMORY;

  resample_filter& f = *ctx->filter;
  // Only the first frames of a block read in place go into the channel
  // arrays now, and the frames to keep after it.
  const bool in_place = reads_in_place(*ctx, in_frames);
  const int32_t head = in_place && in_frames > f.length ? f.length : in_frames;
  const int32_t routed = ctx->kept_count + head;
  route_input(*ctx, in, head, ctx->kept_count);

  Walk st = start_walk(f);
  int32_t produced = 0;
  if (!kernel) {
    // Each channel starts from the same state and consumes the same count.
    for (int32_t c = 0; c < ctx->filter_channels; ++c) {
      st = start_walk(f);
      int16_t* dst = ctx->out_channels == 1 ? out : ctx->scratch[c];
      produced = reference_loop(f, ctx->kept[c], total, dst, cap, st);
    }
    if (ctx->out_channels != 1) {
      const int16_t* right = ctx->scratch[ctx->filter_channels == 2 ? 1 : 0];
      for (int32_t k = 0; k < produced; ++k)
        put_frame(out + static_cast<ptrdiff_t>(k) * ctx->out_channels, ctx->out_channels,
                  ctx->scratch[0][k], right[k]);
    }
  } else {
    const BlockFrames block{in, ctx->kept_count};
    produced = fast_loop(*ctx, kernel, ctx->kept, total, out, cap, st, in_place ? &block : nullptr);
  }

  // The next block's filter input starts at the first sample not consumed.
  // The first position past the mirrored start lies on sample 0 or 1, so this
  // never exceeds the block; the bound only keeps the kept count sane.
  int32_t consumed = (st.position > 0 ? st.position : 0) >> kResamplePhaseBits;
  if (consumed > total) consumed = total;
  const int32_t kept = total - consumed;
  const int32_t moved = consumed < routed ? routed - consumed : 0;
  for (int32_t c = 0; c < ctx->filter_channels; ++c)
    std::memmove(ctx->kept[c], ctx->kept[c] + consumed, sizeof(int16_t) * static_cast<size_t>(moved));
  if (kept > moved) {
    const int32_t from = in_frames - (kept - moved);
    route_input(*ctx, in + static_cast<ptrdiff_t>(from) * ctx->in_channels, kept - moved, moved);
  }
  ctx->kept_count = kept;
  f.position = st.position - consumed * kResamplePhases;
  f.frac = st.frac;
  return produced;
}

void resampler_destroy(resample_context* ctx) {
  if (!ctx) return;
  if (ctx->owns_bank) resample_detail::free_bank(const_cast<resample_detail::FilterBank*>(ctx->bank));
  std::free(ctx->filter);
  std::free(ctx->kept[0]);
  std::free(ctx->kept[1]);
  std::free(ctx->scratch[0]);
  std::free(ctx->scratch[1]);
  std::free(ctx);
}

bool resample_kernel_available(ResampleKernel kernel) {
  switch (kernel) {
    case ResampleKernel::reference: return true;
    case ResampleKernel::sse2: return resample_detail::cpu_has_sse2();
    case ResampleKernel::avx2: return resample_detail::cpu_has_avx2();
  }
  return false;
}

ResampleKernel resample_kernel_for(bool sse2, bool avx2) {
  if (avx2) return ResampleKernel::avx2;
  if (sse2) return ResampleKernel::sse2;
  return ResampleKernel::reference;
}

ResampleKernel resample_best_kernel() {
  static const ResampleKernel best =
      resample_kernel_for(resample_detail::cpu_has_sse2(), resample_detail::cpu_has_avx2());
  return best;
}

bool resampler_set_kernel(resample_context* ctx, ResampleKernel kernel) {
  if (!ctx || !resample_kernel_available(kernel)) return false;
  ctx->kernel = kernel;
  return true;
}

bool resampler_alter_bank(resample_context* ctx, void (*alter)(int16_t* row, int32_t phase, int32_t length)) {
  if (!ctx) return false;
  // Computed, so that its arrays are its own.
  resample_detail::FilterBank* copy = resample_detail::compute_bank(ctx->filter->out_rate,
                                                                    ctx->filter->step / kResamplePhases);
  if (!copy || !resample_detail::own_phases(*copy)) {
    resample_detail::free_bank(copy);
    return false;
  }
  for (int32_t j = 0; j < copy->used; ++j)
    alter(copy->bank + static_cast<ptrdiff_t>(j) * copy->length, resample_detail::phase_used(copy->used, j),
          copy->length);
  resample_detail::copy_rows(*copy);
  if (ctx->owns_bank) resample_detail::free_bank(const_cast<resample_detail::FilterBank*>(ctx->bank));
  ctx->bank = copy;
  ctx->owns_bank = true;
  ctx->filter->bank = copy->bank;
  ctx->filter->phase_offset = copy->phase_offset;
  ctx->taps = copy->taps;
  return true;
}

}  // namespace velgor
