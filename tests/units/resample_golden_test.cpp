// The resampler's output, pinned: digests of what it produced, before its
// kernels were rewritten for speed, on a table of rate pairs, routes and
// block lengths. Every kernel must still give exactly these bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "resample/resample.h"
#include "resample_context.h"

namespace {

using velgor::resample_context;
using velgor::ResampleKernel;

using velgor::testing::Context;

// Its own generator, so that the input never depends on the standard
// library's distributions: noise for the first half, then full-scale
// samples of random sign, which drive the sums hardest.
std::vector<int16_t> signal(int32_t frames, int32_t channels, uint32_t seed) {
  std::vector<int16_t> s(static_cast<size_t>(frames) * channels);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < s.size(); ++i) {
    x = x * 1664525u + 1013904223u;
    const int16_t noise = static_cast<int16_t>(x >> 16);
    s[i] = i < s.size() / 2 ? noise : noise < 0 ? int16_t{-32768} : int16_t{32767};
  }
  return s;
}

// FNV-1a over every block's frame count and samples.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const void* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<const uint8_t*>(p)[i]) * 1099511628211ull;
  }
};

struct Case {
  int32_t in_rate, out_rate, in_ch, out_ch;
  int32_t block;  // input frames per call; 0: lengths from 1 to 3000 in turn
  uint64_t digest;
};

uint64_t digest_of(const Case& c, ResampleKernel kernel) {
  Context ctx(velgor::resampler_create(c.out_ch, c.in_ch, c.out_rate, c.in_rate));
  EXPECT_NE(ctx, nullptr);
  if (!ctx || !velgor::resampler_set_kernel(ctx.get(), kernel)) return 0;
  constexpr int32_t kFrames = 24000;
  const auto in = signal(kFrames, c.in_ch, static_cast<uint32_t>(c.in_rate ^ c.out_rate ^ c.block));
  Digest d;
  uint32_t turn = 0;
  for (int32_t at = 0; at < kFrames;) {
    int32_t n = c.block ? c.block : static_cast<int32_t>(1 + (turn++ * 977) % 3000);
    if (n > kFrames - at) n = kFrames - at;
    std::vector<int16_t> out(static_cast<size_t>(velgor::resampler_output_room(ctx.get(), n)) * c.out_ch);
    const int32_t m = velgor::resampler_process(ctx.get(), out.data(), in.data() + static_cast<size_t>(at) * c.in_ch, n);
    EXPECT_GE(m, 0);
    if (m < 0) return 0;
    d.add(&m, sizeof m);
    d.add(out.data(), sizeof(int16_t) * static_cast<size_t>(m) * c.out_ch);
    at += n;
  }
  return d.h;
}

constexpr Case kCases[] = {
#include "resample_golden_cases.inc"
};

TEST(ResamplerGolden, EveryKernelGivesThePinnedOutput) {
  for (ResampleKernel kernel : {ResampleKernel::reference, ResampleKernel::sse2, ResampleKernel::avx2}) {
    if (!velgor::resample_kernel_available(kernel)) continue;
    for (const Case& c : kCases) {
      EXPECT_EQ(digest_of(c, kernel), c.digest)
          << "kernel " << static_cast<int>(kernel) << ": " << c.in_rate << " to " << c.out_rate << ", "
          << c.in_ch << " to " << c.out_ch << " channels, blocks of " << c.block;
    }
  }
}

}  // namespace
