// The vector kernels against the scalar reference loop: identical output and
// identical carried state on every rate pair, route and block split.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "resample/bank.h"
#include "resample/resample.h"
#include "resample_context.h"

namespace {

using velgor::resample_context;
using velgor::ResampleKernel;

using velgor::testing::Context;

std::vector<ResampleKernel> vector_kernels() {
  std::vector<ResampleKernel> k;
  for (ResampleKernel kernel : {ResampleKernel::sse2, ResampleKernel::avx2})
    if (velgor::resample_kernel_available(kernel)) k.push_back(kernel);
  return k;
}

// Random samples, then a stretch of full-scale ones, which drive the sums
// hardest.
std::vector<int16_t> test_signal(int32_t frames, int32_t channels, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::bernoulli_distribution sign;
  std::vector<int16_t> s(static_cast<size_t>(frames) * channels);
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(i < s.size() / 2 ? any(rng) : sign(rng) ? 32767 : -32768);
  return s;
}

// Feeds `in` through one context per kernel in the same blocks and compares
// every block's output and the carried state. The block lengths are random,
// or `lengths` over and over.
void expect_kernels_match(int32_t out_ch, int32_t in_ch, int32_t out_rate, int32_t in_rate,
                          const std::vector<int16_t>& in, uint32_t seed,
                          void (*prepare)(resample_context*) = nullptr,
                          const std::vector<int32_t>& lengths = {}) {
  for (ResampleKernel kernel : vector_kernels()) {
    SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel) << ", " << in_ch
                                      << " to " << out_ch << " channels, " << in_rate << " to "
                                      << out_rate);
    Context ref_run(velgor::resampler_create(out_ch, in_ch, out_rate, in_rate));
    Context fast(velgor::resampler_create(out_ch, in_ch, out_rate, in_rate));
    ASSERT_TRUE(velgor::resampler_set_kernel(ref_run.get(), ResampleKernel::reference));
    ASSERT_TRUE(velgor::resampler_set_kernel(fast.get(), kernel));
    if (prepare) {
      prepare(ref_run.get());
      prepare(fast.get());
    }
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int32_t> block(1, 1500);
    const int32_t total = static_cast<int32_t>(in.size()) / in_ch;
    int32_t at = 0, produced = 0;
    for (size_t n = 0; at < total; ++n) {
      const int32_t length = lengths.empty() ? block(rng) : lengths[n % lengths.size()];
      const int32_t frames = std::min(length, total - at);
      const int32_t room = velgor::resampler_output_room(fast.get(), frames);
      std::vector<int16_t> a(static_cast<size_t>(room) * out_ch, 0x5A5A);
      std::vector<int16_t> b(a.size(), 0x5A5A);
      // Each block in a buffer of its own length, as a caller's would be:
      // a kernel reading past the block reads outside it (and under ASan,
      // fails) instead of reading the next block's samples.
      const auto first = in.begin() + static_cast<ptrdiff_t>(at) * in_ch;
      const std::vector<int16_t> src(first, first + static_cast<ptrdiff_t>(frames) * in_ch);
      const int32_t ma = velgor::resampler_process(ref_run.get(), a.data(), src.data(), frames);
      const int32_t mb = velgor::resampler_process(fast.get(), b.data(), src.data(), frames);
      ASSERT_GE(ma, 0);
      ASSERT_EQ(ma, mb) << "block at frame " << at;
      ASSERT_TRUE(a == b) << "block at frame " << at << " of " << frames;
      ASSERT_EQ(ref_run->kept_count, fast->kept_count);
      ASSERT_EQ(ref_run->filter->position, fast->filter->position);
      ASSERT_EQ(ref_run->filter->frac, fast->filter->frac);
      for (int32_t c = 0; c < fast->filter_channels; ++c)
        ASSERT_EQ(std::memcmp(ref_run->kept[c], fast->kept[c], 2u * fast->kept_count), 0) << "channel " << c;
      produced += ma;
      at += frames;
    }
    // The stream as a whole came through, not just its start.
    EXPECT_GT(produced, static_cast<int64_t>(total) * out_rate / in_rate - 200);
  }
}

struct Route {
  int32_t in_ch, out_ch;
};
constexpr Route kRoutes[] = {{2, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 6}, {1, 6}, {2, 4}};
// 44101 against the others repeats its phases only after thousands of
// outputs, so its positions are walked instead of read from a table.
constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 44101, 48000};

class KernelsMatchReference : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {};

TEST_P(KernelsMatchReference, OnEveryRoute) {
  const auto [out_rate, in_rate] = GetParam();
  uint32_t seed = static_cast<uint32_t>(out_rate * 31 + in_rate);
  for (const Route& r : kRoutes) {
    const auto in = test_signal(12000, r.in_ch, ++seed);
    expect_kernels_match(r.out_ch, r.in_ch, out_rate, in_rate, in, seed);
  }
}

INSTANTIATE_TEST_SUITE_P(RatePairs, KernelsMatchReference,
                         ::testing::Combine(::testing::ValuesIn(kRates),
                                            ::testing::ValuesIn(kRates)),
                         [](const auto& param_info) {
                           return std::to_string(std::get<1>(param_info.param)) + "_to_" +
                                  std::to_string(std::get<0>(param_info.param));
                         });

// The rate table above reaches every way of finding the positions and
// summing: a period table, with side-by-side columns for filters longer
// than 16 taps, and no table.
TEST(KernelsMatchReference, RatesWithAndWithoutAPeriodTable) {
  Context common(velgor::resampler_create(2, 2, 48000, 44100));
  Context down(velgor::resampler_create(2, 2, 44100, 48000));
  Context odd(velgor::resampler_create(2, 2, 48000, 44101));
  ASSERT_TRUE(common && down && odd);
  EXPECT_EQ(common->bank->cycle.length, 160);  // 160 outputs take 147 inputs
  EXPECT_EQ(common->bank->cycle.advance, 147);
  EXPECT_EQ(common->bank->columns.groups, 0);
  // 147 outputs take 160 inputs; groups of eight need 8 periods.
  EXPECT_EQ(down->bank->columns.groups, 147);
  EXPECT_EQ(down->bank->columns.advance, 1280);
  EXPECT_EQ(odd->bank->cycle.length, 0);
  EXPECT_EQ(odd->bank->columns.groups, 0);
}

// AVX2 reads stereo blocks of 16-tap filters in place, and only the block's
// first 16 frames join the kept samples: blocks shorter than that, about as
// long, or shorter than a group of eight outputs, and long ones beside
// single frames.
TEST(KernelsMatchReference, StereoBlocksReadInPlace) {
  const std::vector<std::vector<int32_t>> patterns = {
      {1}, {7}, {15}, {16}, {17}, {8, 1, 23}, {4096, 1, 2}, {3, 300, 16, 31}};
  for (auto [out_rate, in_rate] : {std::pair{48000, 44100}, std::pair{48000, 48000},
                                   std::pair{44100, 22050}}) {
    for (const auto& lengths : patterns) {
      SCOPED_TRACE(::testing::Message() << "first block length " << lengths[0]);
      const auto in = test_signal(5000, 2, 7);
      expect_kernels_match(2, 2, out_rate, in_rate, in, 3, nullptr, lengths);
    }
  }
}

// Coefficients far beyond a real filter's make the 32-bit sums wrap; every
// kernel wraps the same way.
void overloaded_bank(resample_context* ctx) {
  ASSERT_TRUE(velgor::resampler_alter_bank(ctx, [](int16_t* row, int32_t p, int32_t length) {
    for (int32_t i = 0; i < length; ++i) row[i] = (p + i) % 3 == 0 ? int16_t{-32768} : int16_t{32767};
  }));
}

TEST(KernelsMatchReference, WhenSumsWrap) {
  for (auto [out_rate, in_rate] : {std::pair{48000, 48000}, std::pair{44100, 48000},
                                   std::pair{8000, 22050}}) {
    for (const Route& r : {Route{2, 2}, Route{1, 1}, Route{1, 2}}) {
      const auto in = test_signal(6000, r.in_ch, 99);
      expect_kernels_match(r.out_ch, r.in_ch, out_rate, in_rate, in, 5, overloaded_bank);
    }
  }
}

// The wrapped sum, checked once by hand: sixteen taps of 32767 on full-scale
// input sum to 16 x 32767 x 32767 = 17178820624, which is 0xFFF00010 modulo
// 2^32, so the sample is ((0xFFF00010 + 16384) as signed) >> 15 = -32.
TEST(KernelsMatchReference, WrappedSumValue) {
  for (ResampleKernel kernel : {ResampleKernel::reference, ResampleKernel::sse2,
                                 ResampleKernel::avx2}) {
    if (!velgor::resample_kernel_available(kernel)) continue;
    Context ctx(velgor::resampler_create(1, 1, 8000, 8000));
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    ASSERT_TRUE(velgor::resampler_alter_bank(ctx.get(), [](int16_t* row, int32_t, int32_t length) {
      for (int32_t i = 0; i < length; ++i) row[i] = 32767;
    }));
    std::vector<int16_t> in(64, 32767), out(80, 0);
    const int32_t m = velgor::resampler_process(ctx.get(), out.data(), in.data(), 64);
    ASSERT_EQ(m, 56);
    for (int32_t k = 0; k < m; ++k) ASSERT_EQ(out[k], -32) << "kernel " << static_cast<int>(kernel);
  }
}

// The choice at run time: the widest kernel the processor has, the portable
// reference loop on one with neither SSE2 nor AVX2. What this processor has
// must also be what a new context uses.
TEST(KernelChoice, FollowsTheProcessor) {
  struct Case {
    bool sse2, avx2;
    ResampleKernel want;
  };
  for (const Case& c : {Case{false, false, ResampleKernel::reference},
                        Case{true, false, ResampleKernel::sse2},
                        Case{true, true, ResampleKernel::avx2}}) {
    EXPECT_EQ(velgor::resample_kernel_for(c.sse2, c.avx2), c.want)
        << "sse2 " << c.sse2 << ", avx2 " << c.avx2;
  }
  const bool sse2 = velgor::resample_kernel_available(ResampleKernel::sse2);
  const bool avx2 = velgor::resample_kernel_available(ResampleKernel::avx2);
  EXPECT_EQ(velgor::resample_best_kernel(), velgor::resample_kernel_for(sse2, avx2));
  Context ctx(velgor::resampler_create(2, 2, 48000, 44100));
  EXPECT_EQ(ctx->kernel, velgor::resample_best_kernel());
  EXPECT_TRUE(velgor::resampler_set_kernel(ctx.get(), ResampleKernel::reference));
  if (!avx2) {
    EXPECT_FALSE(velgor::resampler_set_kernel(ctx.get(), ResampleKernel::avx2));
    EXPECT_EQ(ctx->kernel, ResampleKernel::reference);
  }
}

}  // namespace
