/*
 * Checks the resampler through its public calls and its internals: creation, filter coefficients,
 * block processing, coefficient banks shared between contexts, and allocation failures. Tests open
 * a context with `make`, often pick a kernel, then push blocks through `run`, which sizes the
 * output from the promised room. The expected numbers come from exact arithmetic on a position
 * counted in 1024ths of an input sample plus a remainder `frac`, so sizes and carried state are
 * compared for equality. Kernel choice belongs to a context, whereas banks outlive contexts, so
 * the tests that need a bank not built yet use rate pairs of their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "resample/bank.h"
#include "resample/design.h"
#include "resample/resample.h"
#include "resample_context.h"
#include "velgor.h"

namespace {

using velgor::resample_context;
using velgor::ResampleKernel;
using velgor::resampler_create;
using velgor::resampler_destroy;
using velgor::resampler_process;

using velgor::testing::Context;

// The arguments run output before input, for channels and for rates, as in `resampler_create`. The
// result is null when creation is refused, so a caller has to check it or use it only where the
// arguments are known to be good.
Context make(int32_t out_ch, int32_t in_ch, int32_t out_rate, int32_t in_rate) {
  return Context(resampler_create(out_ch, in_ch, out_rate, in_rate));
}

// Runs one block; `out` is sized to the promised room and the result checked
// against it.
std::vector<int16_t> run(resample_context* ctx, const std::vector<int16_t>& in) {
  // The division drops an incomplete last frame, so `in` should hold a whole number of frames.
  const int32_t frames = static_cast<int32_t>(in.size()) / ctx->in_channels;
  const int32_t room = velgor::resampler_output_room(ctx, frames);
  // The filler is neither silence nor a plausible result, so samples that were counted in the
  // return value but not written show up in the comparisons.
  std::vector<int16_t> out(static_cast<size_t>(room) * ctx->out_channels, -12345);
  const int32_t m = resampler_process(ctx, out.data(), in.data(), frames);
  EXPECT_GE(m, 0);
  EXPECT_LE(m, room);
  // An error code must not reach the multiplication as a huge unsigned size: a negative result
  // becomes an empty vector, after the expectation above has recorded the failure.
  out.resize(static_cast<size_t>(std::max(m, 0)) * ctx->out_channels);
  return out;
}

// The list is built on the first call and kept, so the tests loop over the same kernels, and one
// that the processor lacks is skipped instead of failing.
const std::vector<ResampleKernel>& kernels() {
  static const std::vector<ResampleKernel> all = [] {
    std::vector<ResampleKernel> k;
    for (auto kernel : {ResampleKernel::reference, ResampleKernel::sse2, ResampleKernel::avx2})
      if (velgor::resample_kernel_available(kernel)) k.push_back(kernel);
    return k;
  }();
  return all;
}

// Returns what creation printed and leaves the context in `*ctx`. The two come back separately
// because a refusal has to be judged by both: the text, which may have to be empty, and the null
// context.
std::string captured_create(int32_t out_ch, int32_t in_ch, int32_t out_rate, int32_t in_rate,
                            Context* ctx) {
  ::testing::internal::CaptureStdout();
  ctx->reset(resampler_create(out_ch, in_ch, out_rate, in_rate));
  return ::testing::internal::GetCapturedStdout();
}

// Three is the smallest count refused. The text is compared whole, so an added line end would fail
// the test too.
TEST(ResamplerCreate, RefusesThreeOrMoreInputChannels) {
  for (int32_t in_ch : {3, 4, 6}) {
    Context ctx;
    EXPECT_EQ(captured_create(2, in_ch, 48000, 44100, &ctx),
              "Resampling with input channels greater than 2 unsupported.");
    EXPECT_EQ(ctx, nullptr);
  }
}

// Each case spoils one argument or goes one past a limit, except the last, whose rates are
// acceptable singly but whose ratio is not: 16 taps x 48000 / 100 = 7680. None of them may print,
// unlike the refusal of too many input channels.
TEST(ResamplerCreate, RefusesUnusableArgumentsSilently) {
  struct Case {
    int32_t out_ch, in_ch, out_rate, in_rate;
  };
  for (const Case& c : {Case{2, 0, 48000, 44100}, Case{0, 2, 48000, 44100},
                        Case{-1, 1, 48000, 44100}, Case{2, 2, 0, 44100}, Case{2, 2, 48000, 0},
                        Case{2, 2, -8000, 8000}, Case{2, 2, 8000, velgor::kResampleMaxRate + 1},
                        Case{2, 2, velgor::kResampleMaxRate + 1, 8000},
                        Case{2, 2, 100, 48000}}) {  // a 7680-tap filter
    Context ctx;
    EXPECT_EQ(captured_create(c.out_ch, c.in_ch, c.out_rate, c.in_rate, &ctx), "");
    EXPECT_EQ(ctx, nullptr) << c.out_ch << " " << c.in_ch << " " << c.out_rate << " "
                            << c.in_rate;
  }
}

// The length is 16 taps when the rate stays or rises and grows with the ratio when it falls: 44100
// to 22050 gives 32, 48000 to 8000 gives 96, and 48000 to 44100, at 17.4, gives 18. Only one
// channel is filtered when either side is mono.
TEST(ResamplerCreate, SetsUpTheContext) {
  struct Case {
    int32_t out_ch, in_ch, out_rate, in_rate;
    int32_t filter_channels, length;
    float ratio;
  };
  for (const Case& c : {Case{6, 2, 48000, 48000, 2, 16, 1.0f}, Case{2, 1, 44100, 22050, 1, 16, 2.0f},
                        Case{1, 2, 44100, 44100, 1, 16, 1.0f},
                        Case{2, 2, 22050, 44100, 2, 32, 0.5f},
                        Case{8, 2, 44100, 48000, 2, 18, 0.91875f},
                        Case{1, 1, 8000, 48000, 1, 96, 1.0f / 6.0f}}) {
    Context ctx;
    EXPECT_EQ(captured_create(c.out_ch, c.in_ch, c.out_rate, c.in_rate, &ctx), "");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->filter_channels, c.filter_channels);
    EXPECT_EQ(ctx->in_channels, c.in_ch);
    EXPECT_EQ(ctx->out_channels, c.out_ch);
    // Exact equality holds here because both sides do the same single-precision division; the
    // literal in the table is compared with a tolerance, since 1/6 has no exact value.
    EXPECT_EQ(ctx->ratio, static_cast<float>(c.out_rate) / static_cast<float>(c.in_rate));
    EXPECT_FLOAT_EQ(ctx->ratio, c.ratio);
    EXPECT_EQ(ctx->kept_count, 0);
    EXPECT_EQ(ctx->filter->length, c.length);
    // `step` is the advance per output multiplied by `out_rate`, which keeps it a whole number.
    // Dividing by `out_rate` gives the 1024ths of a sample to move, and the remainder is what
    // `frac` accumulates.
    EXPECT_EQ(ctx->filter->step, c.in_rate * 1024);
    EXPECT_EQ(ctx->filter->out_rate, c.out_rate);
    EXPECT_EQ(ctx->filter->frac, 0);
    // The start lies before the input so that the centre tap of the first output falls on sample
    // 0: with 16 taps it is -7 x 1024 = -7168, with 18 taps -8 x 1024 = -8192.
    EXPECT_EQ(ctx->filter->position, -1024 * ((c.length - 1) / 2));
    EXPECT_EQ(ctx->kernel, velgor::resample_best_kernel());
  }
}

// Rows are found through `phase_offset`, not at p x length, because a bank need not hold all 1024
// phases. So `p` has to be one that the pair's outputs fall on.
const int16_t* phase(const resample_context& ctx, int32_t p) {
  return ctx.filter->bank + ctx.filter->phase_offset[p];
}

// Any phase of a pair by the definition, whether the pair uses it or not.
std::vector<int16_t> defined_phase(int32_t out_rate, int32_t in_rate, int32_t p) {
  const int32_t length = velgor::resample_detail::filter_length(out_rate, in_rate);
  std::vector<int16_t> row(static_cast<size_t>(length));
  std::vector<double> scratch(static_cast<size_t>(length));
  velgor::resample_detail::exact_phase(row.data(), scratch.data(), p, length,
                                       velgor::resample_detail::filter_factor(out_rate, in_rate));
  return row;
}

// A 32-bit sum is wide enough: even 96 taps of full size stay near 3.1 million.
int32_t phase_sum(const std::vector<int16_t>& row) {
  int32_t sum = 0;
  for (int16_t c : row) sum += c;
  return sum;
}

// The coefficients are scaled so that 32768 stands for one, which a 16-bit tap cannot hold. The
// centre tap stops at 32767 and the missing 1 is carried into the next tap, so the row still sums
// to 32768.
TEST(ResamplerFilter, EqualRatesPhaseZeroIsAUnitImpulse) {
  Context ctx = make(2, 2, 44100, 44100);
  ASSERT_NE(ctx, nullptr);
  const int16_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 32767, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int32_t i = 0; i < 16; ++i) EXPECT_EQ(phase(*ctx, 0)[i], expected[i]) << "tap " << i;
  EXPECT_EQ(ctx->filter->position, -7168);
  // An advance of exactly 1024 with no remainder means that each output moves one whole sample, so
  // the phase stays 0 for the whole stream.
  EXPECT_EQ(ctx->filter->step / ctx->filter->out_rate, 1024);
  EXPECT_EQ(ctx->filter->step % ctx->filter->out_rate, 0);
}

// Taps computed apart from the library (double precision, each tap rounded
// through single precision with the error carried), so that a slip in the
// window's constants, its argument or the rounding shows.
TEST(ResamplerFilter, TapsMatchAnIndependentComputation) {
  struct Case {
    int32_t out_rate, in_rate, phase;
    std::vector<int16_t> taps;
  };
  // Going down from 48000 to 44100 takes 18 taps, going up 16. The rows also check one another:
  // phase 1023 is phase 1 read backwards, and phase 512 reads the same both ways.
  const Case cases[] = {
      {44100, 48000, 0, {-4, 26, -106, 310, -700, 1276, -1929, 2458, 30106, 2457, -1928, 1275,
                         -700, 311, -107, 26, -3, 0}},
      {44100, 48000, 1, {-4, 26, -106, 310, -698, 1270, -1917, 2429, 30105, 2487, -1939, 1280,
                         -702, 311, -107, 26, -3, 0}},
      {44100, 48000, 300, {-2, 13, -46, 100, -111, -117, 1036, -4000, 26487, 12707, -4876, 2299,
                           -1004, 368, -104, 20, -2, 0}},
      {44100, 48000, 512, {-1, 4, -5, -31, 215, -779, 2162, -5518, 20337, 20337, -5518, 2162,
                           -779, 215, -31, -5, 4, -1}},
      {44100, 48000, 1023, {0, -3, 26, -107, 311, -702, 1280, -1939, 2487, 30105, 2429, -1917,
                            1270, -698, 310, -106, 26, -4}},
      {48000, 44100, 1, {0, 0, 0, 1, -4, 11, -29, 32767, 30, -11, 4, -1, 0, 0, 0, 0}},
      {48000, 44100, 300, {-2, 21, -101, 344, -942, 2269, -5544, 28122, 11238, -3761, 1591, -634,
                           214, -56, 10, -1}},
      {48000, 44100, 512, {-2, 18, -94, 342, -974, 2389, -5705, 20410, 20410, -5705, 2389, -974,
                           342, -94, 18, -2}},
  };
  for (const Case& c : cases) {
    // The row is computed directly instead of read from a context, because a bank may leave out a
    // phase that its pair has no use for.
    const std::vector<int16_t> got = defined_phase(c.out_rate, c.in_rate, c.phase);
    ASSERT_EQ(got.size(), c.taps.size());
    for (size_t i = 0; i < c.taps.size(); ++i) {
      EXPECT_EQ(got[i], c.taps[i]) << c.in_rate << " to " << c.out_rate << ", phase " << c.phase
                                   << ", tap " << i;
    }
  }
}

// A sum of 32768 lets a constant input through unchanged: for samples of 300, (300 x 32768 +
// 16384) >> 15 is 300 again.
TEST(ResamplerFilter, PhasesSumTo32768) {
  for (auto [out_rate, in_rate] : {std::pair{44100, 48000}, std::pair{48000, 48000}}) {
    for (int32_t p = 0; p < 1024; ++p)
      ASSERT_EQ(phase_sum(defined_phase(out_rate, in_rate, p)), 32768) << "phase " << p;
  }
  // In general the last tap's rounding may leave one off.
  for (auto [out_rate, in_rate] : {std::pair{48000, 8000}, std::pair{8000, 44100},
                                   std::pair{22050, 44100}, std::pair{44100, 11025}}) {
    for (int32_t p = 0; p < 1024; ++p)
      ASSERT_NEAR(phase_sum(defined_phase(out_rate, in_rate, p)), 32768, 1) << "phase " << p;
  }
}

// Tap i of phase p lies i - 7 - p/1024 samples from the centre, and tap 15 - i of phase 1024 - p
// lies just as far on the other side. The tolerance of 1 is needed because the rounding error is
// carried in tap order, which is not symmetric.
TEST(ResamplerFilter, PhasesAreSymmetricAroundTheCentre) {
  // Phase p and phase 1024 - p mirror each other about the centre tap, which
  // catches a sign or offset slip in the sinc's argument.
  for (int32_t p = 1; p < 1024; p += 37) {
    const std::vector<int16_t> a = defined_phase(48000, 48000, p);
    const std::vector<int16_t> b = defined_phase(48000, 48000, 1024 - p);
    for (int32_t i = 1; i < 15; ++i) EXPECT_NEAR(a[i], b[15 - i], 1) << "phase " << p << " tap " << i;
  }
  const std::vector<int16_t> half = defined_phase(48000, 48000, 512);
  EXPECT_GT(half[7], 18000);  // half-way: the two middle taps carry it
  EXPECT_GT(half[8], 18000);
}

// A pair builds only the phases its outputs fall on. Every output of a
// period, walked as the filter walks it, must find its phase built and equal
// to the definition's, for every pair of the usual rates and a few odd ones,
// in the bank a pair gets (built in for the usual rates going down) and in
// one computed. Banks of the test's own, so that the shared ones' memory
// stays as it was.
TEST(ResamplerFilter, EveryPhaseAPairReadsIsTheDefinitions) {
  using velgor::resample_detail::FilterBank;
  // The products with 1024 below fit in 32 bits for these rates: the largest, 192000 x 1024, is
  // 196608000. A much higher rate added here would need wider arithmetic.
  const int32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 7350, 37800, 88200, 96000, 192000};
  for (int32_t in_rate : rates) {
    for (int32_t out_rate : rates) {
      for (auto build : {velgor::resample_detail::build_bank, velgor::resample_detail::compute_bank}) {
        // The deleter is `free_bank` for both sources, so the bank goes away at the end of each
        // round even when an assertion leaves the test early.
        std::unique_ptr<FilterBank, void (*)(FilterBank*)> bank(build(out_rate, in_rate),
                                                                velgor::resample_detail::free_bank);
        ASSERT_NE(bank, nullptr);
        const int32_t length = bank->length;
        std::vector<bool> seen(1024);
        // From the first output on, (position, frac) moves by in_rate x 1024 / out_rate.
        int32_t position = -1024 * ((length - 1) / 2), frac = 0;
        // From 48000 to 44100, q is 1114 and r is 24600, as 1114 x 44100 + 24600 = 48000 x 1024.
        const int32_t q = in_rate * 1024 / out_rate, r = in_rate * 1024 % out_rate;
        const int32_t period = velgor::resample_detail::rate_period(out_rate, in_rate);
        // One period is enough, because afterwards the same phases come round again: from 48000 to
        // 44100, 147 outputs advance exactly 160 input samples and leave no remainder.
        for (int32_t k = 0; k < period; ++k) {
          // Masking gives a phase from 0 to 1023 for negative positions too, where a remainder
          // would turn negative: -8192 + 1114 = -7078 lies 90 above -7 x 1024, so its phase is 90.
          const int32_t p = position & 1023;
          if (!seen[p]) {
            seen[p] = true;
            const std::vector<int16_t> want = defined_phase(out_rate, in_rate, p);
            const int16_t* row = bank->bank + bank->phase_offset[p];
            ASSERT_TRUE(std::equal(want.begin(), want.end(), row))
                << in_rate << " to " << out_rate << ", phase " << p;
          }
          frac += r;
          // The carry has to be added while `frac` still holds the uncorrected sum. With r = 24600
          // and out_rate = 44100 the second step reaches 49200, so the position moves by 1115 and
          // `frac` drops to 5100.
          position += q + (frac >= out_rate);
          if (frac >= out_rate) frac -= out_rate;
        }
        // The walk ends where it began: these were all the phases it reads.
        EXPECT_TRUE((position & 1023) == 0 && frac == 0) << in_rate << " to " << out_rate;
        // This counts distinct phases, not outputs. A period of 147 spreads its positions about 7
        // phases apart and meets 147 different ones, whereas a period longer than 1024 must come
        // back to some of them.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true),
                  velgor::resample_detail::phases_used(period))
            << in_rate << " to " << out_rate;
      }
    }
  }
}

// The pairs of the usual rates read arrays built with the library; they
// hold what the pair computes now, to the last coefficient of every table
// the kernels read, and pairs of the same ratio share them.
TEST(ResamplerFilter, BuiltInBanksAreTheComputedOnes) {
  using velgor::resample_detail::FilterBank;
  const int32_t rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
  int built_pairs = 0;
  for (int32_t in_rate : rates) {
    for (int32_t out_rate : rates) {
      std::unique_ptr<FilterBank, void (*)(FilterBank*)> built(
          velgor::resample_detail::build_bank(out_rate, in_rate), velgor::resample_detail::free_bank);
      std::unique_ptr<FilterBank, void (*)(FilterBank*)> computed(
          velgor::resample_detail::compute_bank(out_rate, in_rate), velgor::resample_detail::free_bank);
      ASSERT_TRUE(built && computed);
      // Built in: a ratio of two of the seven usual rates.
      bool usual_ratio = false;
      // Ratios are compared by cross-multiplying, without rounding, and in 64 bits because 96000 x
      // 48000 exceeds 32. For 96000 to 48000, a = 44100 and b = 22050 match: both products are
      // 2116800000. Equal rates are excluded by a != b, so those banks are expected to be
      // computed.
      for (int32_t a : rates)
        for (int32_t b : rates)
          usual_ratio = usual_ratio || (a <= 48000 && b <= 48000 && a != b &&
                                        int64_t{b} * in_rate == int64_t{a} * out_rate);
      EXPECT_EQ(built->built_in, usual_ratio) << in_rate << " to " << out_rate;
      if (!built->built_in) continue;
      ++built_pairs;
      EXPECT_EQ(built->bytes, 0u);
      // The sizes are asserted before the contents because `same` reads the given number of
      // elements from both sides and cannot notice that one table is shorter.
      ASSERT_EQ(built->used, computed->used);
      ASSERT_EQ(built->length, computed->length);
      ASSERT_EQ(built->stride, computed->stride);
      const auto same = [](const auto* a, const auto* b, size_t n) { return std::equal(a, a + n, b); };
      EXPECT_TRUE(same(built->bank, computed->bank, static_cast<size_t>(built->used) * built->length))
          << in_rate << " to " << out_rate;
      const velgor::resample_detail::Cycle& bc = built->cycle;
      const velgor::resample_detail::Cycle& cc = computed->cycle;
      ASSERT_GT(bc.length, 0);
      ASSERT_EQ(bc.length, cc.length);
      EXPECT_EQ(bc.advance, cc.advance);
      EXPECT_EQ(built->cycle_period, computed->cycle_period);
      EXPECT_EQ(built->cycle_unit, computed->cycle_unit);
      EXPECT_EQ(built->cycle_inverse, computed->cycle_inverse);
      // The tables run `kPad` entries past the period. Those are compared as well, so a difference
      // in the padding alone fails the test.
      const auto entries = static_cast<size_t>(bc.length + velgor::resample_detail::Cycle::kPad);
      EXPECT_TRUE(same(bc.offsets, cc.offsets, entries)) << in_rate << " to " << out_rate;
      EXPECT_TRUE(same(bc.taps, cc.taps, entries * built->stride)) << in_rate << " to " << out_rate;
      // This table is optional, so both banks must have it or both must lack it before its
      // contents can be compared.
      ASSERT_EQ(bc.frame_taps == nullptr, cc.frame_taps == nullptr);
      if (bc.frame_taps) {
        EXPECT_TRUE(same(bc.frame_taps, cc.frame_taps, entries * velgor::resample_detail::Cycle::kFrameRow))
            << in_rate << " to " << out_rate;
      }
      const velgor::resample_detail::Columns& bk = built->columns;
      const velgor::resample_detail::Columns& ck = computed->columns;
      ASSERT_EQ(bk.groups, ck.groups) << in_rate << " to " << out_rate;
      ASSERT_EQ(bk.pairs, ck.pairs);
      EXPECT_EQ(bk.advance, ck.advance);
      // Without groups there are no column tables to compare. The pair has already been counted in
      // `built_pairs`.
      if (bk.groups == 0) continue;
      EXPECT_TRUE(same(bk.starts, ck.starts, static_cast<size_t>(bk.groups)));
      EXPECT_TRUE(same(bk.coefs, ck.coefs, size_t{16} * bk.groups * bk.pairs))
          << in_rate << " to " << out_rate;
    }
  }
  // The 42 pairs of the seven usual rates, and those of 88200 and 96000
  // with one of their ratios (96000 to 48000, 22050 to 88200, ...).
  EXPECT_GT(built_pairs, 42);
  // Both requests halve the rate, so they must find the very same bank, compared by address. A
  // rate of 44101 forms no ratio of two usual rates and finds none.
  EXPECT_EQ(velgor::resample_detail::find_built_bank(22050, 44100),
            velgor::resample_detail::find_built_bank(48000, 96000));
  EXPECT_EQ(velgor::resample_detail::find_built_bank(48000, 44101), nullptr);
}

// The fast path's values stay far inside the error it assumes, so the
// rounding checks that rest on that bound hold.
TEST(ResamplerFilter, FastValuesStayWellInsideTheirBound) {
  // These pairs are written input rate first, the reverse of the other tables here, and the loop
  // swaps them back when it calls `phase_value_error`.
  const std::pair<int32_t, int32_t> pairs[] = {{48000, 44100}, {44100, 48000}, {8000, 48000},
                                               {11025, 32000}, {32000, 11025}, {44100, 44100},
                                               {187, 48000}, {96000, 8000}};
  for (auto [in_rate, out_rate] : pairs) {
    for (int32_t p = 0; p < 1024; p += 7) {
      EXPECT_LT(velgor::resample_detail::phase_value_error(out_rate, in_rate, p),
                velgor::resample_detail::kPhaseValueBound / 100)
          << in_rate << " to " << out_rate << ", phase " << p;
    }
  }
}

// With 16 taps the windows start at samples -7 to 84, the last one that fits into 100, which makes
// 92 outputs. The next start is 85, so 15 samples are kept. The second block then has 115 samples,
// and starts 0 to 99 give 100 outputs and keep 15 again.
TEST(ResamplerProcess, EqualRateBlocksGive92Then100) {
  for (auto kernel : kernels()) {
    Context ctx = make(1, 1, 48000, 48000);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    std::vector<int16_t> in(100, 0);
    EXPECT_EQ(run(ctx.get(), in).size(), 92u);
    EXPECT_EQ(ctx->kept_count, 15);
    EXPECT_EQ(run(ctx.get(), in).size(), 100u);
    EXPECT_EQ(ctx->kept_count, 15);
  }
}

TEST(ResamplerProcess, DoublingGivesTwoOutputsPerInput) {
  Context ctx = make(1, 1, 44100, 22050);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->filter->step / ctx->filter->out_rate, 512);
  EXPECT_EQ(ctx->filter->step % ctx->filter->out_rate, 0);
  std::vector<int16_t> in(500, 0);
  const size_t first = run(ctx.get(), in).size();
  // That is 984 outputs: 492 whole starts from -7 to 484, each used twice because the half-sample
  // position after it reads the same 16 samples.
  EXPECT_EQ(first, 2u * (500 - 16 + 7 + 1));  // from s = -7 up to the last full window
  for (int block = 0; block < 3; ++block) EXPECT_EQ(run(ctx.get(), in).size(), 1000u);
}

TEST(ResamplerProcess, Down48000To44100CarriesPositionAndFrac) {
  for (auto kernel : kernels()) {
    Context ctx = make(2, 2, 44100, 48000);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    EXPECT_EQ(ctx->filter->length, 18);
    EXPECT_EQ(ctx->filter->position, -8192);
    EXPECT_EQ(ctx->filter->step / ctx->filter->out_rate, 1114);
    EXPECT_EQ(ctx->filter->step % ctx->filter->out_rate, 24600);
    // 1000 x 0.91875 is 918.75, cut to 918, and 16 are added.
    EXPECT_EQ(velgor::resampler_output_room(ctx.get(), 1000), 934);
    std::vector<int16_t> in(2000, 7);
    // 911 steps of 1114 and 508 carries from the remainder move the position from -8192 to
    // 1007170, which is sample 983 and phase 578. A window of 18 from there would pass sample 999,
    // so output stops.
    EXPECT_EQ(run(ctx.get(), in).size(), 2u * 911);
    EXPECT_EQ(ctx->kept_count, 17);  // 983 consumed
    EXPECT_EQ(ctx->filter->position, 578);
    EXPECT_EQ(ctx->filter->frac, 7800);
    EXPECT_EQ(run(ctx.get(), in).size(), 2u * 919);
    EXPECT_EQ(ctx->kept_count, 17);  // 1000 consumed
    // The position was rebased when 983 samples were dropped, so it continues from 578. After 919
    // more outputs it stands at 1024856, and taking off 1000 consumed samples leaves 856.
    EXPECT_EQ(ctx->filter->position, 856);
    EXPECT_EQ(ctx->filter->frac, 36000);
  }
}

TEST(ResamplerProcess, ShortFirstBlockReadsTheMirroredStart) {
  for (auto kernel : kernels()) {
    Context ctx = make(1, 1, 48000, 48000);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    // The block is shorter than the 16-tap filter, yet the outputs before sample 0 are still
    // produced, from samples mirrored about the start and wrapped to the block's length. From
    // sample 0 on a full window is required, so seven outputs come out and all five samples are
    // kept.
    const std::vector<int16_t> in = {1000, 2000, 3000, 4000, 5000};
    // Outputs at samples -7..-1; tap 7 reads |s + 7| mod 5 = j mod 5.
    const std::vector<int16_t> out = run(ctx.get(), in);
    ASSERT_EQ(out.size(), 7u);
    for (size_t j = 0; j < out.size(); ++j) {
      const int32_t a = in[j % 5], b = in[(j + 1) % 5];
      // Only taps 7 and 8 of phase 0 are non-zero. Output 0 is (1000 x 32767 + 2000 + 16384) >> 15
      // = 1000, and output 4 pairs 5000 with the wrapped 1000.
      EXPECT_EQ(out[j], (a * 32767 + b + 16384) >> 15) << "output " << j;
    }
    EXPECT_EQ(ctx->kept_count, 5);
    EXPECT_EQ(ctx->filter->position, 0);
  }
}

// At equal rates phase 0 alone is used: output k is (32767 x[k] + x[k+1] +
// 16384) >> 15, which is x[k] while neighbours differ by less than 16384. So
// slow ramps pass unchanged and show where each channel went.
struct RouteCase {
  const char* name;
  int32_t in_ch, out_ch;
  // This is a plain function pointer, so the lambdas in the table cannot capture anything.
  std::vector<int16_t> (*expected)(int32_t k);  // output frame k
};

// The two ramps slope in opposite directions and never share a value at the same k, since 15k =
// 397 has no whole solution. A swapped or doubled channel therefore shows in each frame.
int16_t ramp_left(int32_t k) { return static_cast<int16_t>(10 * k - 400); }
int16_t ramp_right(int32_t k) { return static_cast<int16_t>(-5 * k - 3); }

class Routes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Routes, PlaceEachChannel) {
  const RouteCase& c = GetParam();
  for (auto kernel : kernels()) {
    SCOPED_TRACE(static_cast<int>(kernel));
    Context ctx = make(c.out_ch, c.in_ch, 44100, 44100);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    std::vector<int16_t> in;
    for (int32_t k = 0; k < 100; ++k) {
      in.push_back(ramp_left(k));
      if (c.in_ch == 2) in.push_back(ramp_right(k));
    }
    const std::vector<int16_t> out = run(ctx.get(), in);
    ASSERT_EQ(out.size(), 92u * c.out_ch);
    for (int32_t k = 0; k < 92; ++k) {
      const std::vector<int16_t> frame(out.begin() + k * c.out_ch,
                                       out.begin() + (k + 1) * c.out_ch);
      ASSERT_EQ(frame, c.expected(k)) << "frame " << k;
    }
  }
}

// The table fixes the layouts. Six outputs are left, the halves' sum, right and three silent
// channels; the other counts above two put left and right first and silence after them. Mono input
// stands in for both sides.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routes,
    ::testing::Values(
        RouteCase{"mono", 1, 1, [](int32_t k) { return std::vector<int16_t>{ramp_left(k)}; }},
        // Halving rounds towards minus infinity: (10k - 400 - 5k - 3) >> 1.
        RouteCase{"stereo_to_mono", 2, 1,
                  [](int32_t k) {
                    // At k = 0 this is -403 >> 1 = -202, where a division would give -201.
                    return std::vector<int16_t>{static_cast<int16_t>((5 * k - 403) >> 1)};
                  }},
        RouteCase{"mono_to_stereo", 1, 2,
                  [](int32_t k) { return std::vector<int16_t>{ramp_left(k), ramp_left(k)}; }},
        RouteCase{"stereo", 2, 2,
                  [](int32_t k) { return std::vector<int16_t>{ramp_left(k), ramp_right(k)}; }},
        // Each half truncates towards zero before the sum.
        RouteCase{"stereo_to_six", 2, 6,
                  [](int32_t k) {
                    // At k = 90, l is 500 and r is -453: the halves give 250 - 226 = 24, while
                    // halving the sum 47 would give 23.
                    const int16_t l = ramp_left(k), r = ramp_right(k);
                    return std::vector<int16_t>{l, static_cast<int16_t>(l / 2 + r / 2), r, 0, 0, 0};
                  }},
        RouteCase{"mono_to_six", 1, 6,
                  [](int32_t k) {
                    // `ramp_left` is even for each k, so the two halves add up to l again. An odd
                    // sample would lose one, as the next test shows with 5 and 5 giving 4.
                    const int16_t l = ramp_left(k);
                    return std::vector<int16_t>{l, static_cast<int16_t>(l / 2 + l / 2), l, 0, 0, 0};
                  }},
        RouteCase{"stereo_to_three", 2, 3,
                  [](int32_t k) { return std::vector<int16_t>{ramp_left(k), ramp_right(k), 0}; }},
        RouteCase{"stereo_to_four", 2, 4,
                  [](int32_t k) {
                    return std::vector<int16_t>{ramp_left(k), ramp_right(k), 0, 0};
                  }},
        RouteCase{"mono_to_five", 1, 5,
                  [](int32_t k) {
                    return std::vector<int16_t>{ramp_left(k), ramp_left(k), 0, 0, 0};
                  }},
        RouteCase{"stereo_to_eight", 2, 8,
                  [](int32_t k) {
                    std::vector<int16_t> f(8, 0);
                    f[0] = ramp_left(k);
                    f[1] = ramp_right(k);
                    return f;
                  }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ResamplerProcess, SixChannelAndDownmixFrames) {
  struct Case {
    int32_t out_ch;
    int16_t left, right;
    std::vector<int16_t> frame;
  };
  // For six channels, 3 and -3 halve to 1 and -1 and cancel. For mono, -3 >> 1 is -2 but 3 >> 1 is
  // 1. The full-scale mono cases need a sum wider than 16 bits: 32767 + 32767 = 65534 has to come
  // back as 32767.
  for (const Case& c : {Case{6, 3, -3, {3, 0, -3, 0, 0, 0}}, Case{6, 5, 5, {5, 4, 5, 0, 0, 0}},
                        Case{6, -32768, -32768, {-32768, -32768, -32768, 0, 0, 0}},
                        Case{1, -3, 0, {-2}}, Case{1, 3, 0, {1}},
                        Case{1, 32767, 32767, {32767}}, Case{1, -32768, -32768, {-32768}}}) {
    for (auto kernel : kernels()) {
      Context ctx = make(c.out_ch, 2, 8000, 8000);
      ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
      std::vector<int16_t> in;
      for (int k = 0; k < 40; ++k) in.insert(in.end(), {c.left, c.right});
      const std::vector<int16_t> out = run(ctx.get(), in);
      // 40 frames leave 40 - 16 + 7 + 1 = 32 windows. The input is constant, so the filter passes
      // it through and only the channel mixing is tested.
      ASSERT_EQ(out.size(), 32u * c.out_ch);
      for (size_t k = 0; k < 32; ++k)
        ASSERT_EQ(std::vector<int16_t>(out.begin() + k * c.out_ch,
                                       out.begin() + (k + 1) * c.out_ch),
                  c.frame)
            << c.left << "," << c.right << " frame " << k;
    }
  }
}

TEST(ResamplerProcess, ClampsBeyondSixteenBits) {
  // A full-scale square through the doubling filter overshoots at each edge.
  // Doubling steps exactly half a sample, so output k lies at -7168 + 512 k.
  std::vector<int16_t> in;
  for (int k = 0; k < 400; ++k) in.push_back((k / 20) % 2 ? -32768 : 32767);
  for (auto kernel : kernels()) {
    Context ctx = make(1, 1, 44100, 22050);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    const std::vector<int16_t> out = run(ctx.get(), in);
    ASSERT_EQ(out.size(), 2u * (400 - 16 + 7 + 1));
    int over = 0, under = 0;
    for (int32_t k = 0; k < static_cast<int32_t>(out.size()); ++k) {
      // The shift rounds down for negative positions as well, so output 0 at -7168 starts at
      // sample -7 and `abs` mirrors it to 7. Only phases 0 and 512 occur.
      const int32_t pos = -7168 + 512 * k, s = pos >> 10;
      const int16_t* c = phase(*ctx, pos & 1023);
      // The sum is kept in 64 bits so that the true value is known before it is clamped to 16.
      int64_t sum = 0;
      for (int32_t i = 0; i < 16; ++i) sum += int64_t{in[std::abs(s + i) % 400]} * c[i];
      const int64_t value = (sum + 16384) >> 15;
      over += value > 32767;
      under += value < -32768;
      ASSERT_EQ(out[k], std::clamp<int64_t>(value, -32768, 32767)) << "output " << k;
    }
    // Without enough values beyond each limit the comparison above would pass without ever testing
    // the clamp.
    EXPECT_GT(over, 20);
    EXPECT_GT(under, 20);
  }
}

TEST(ResamplerProcess, SplittingTheInputChangesNothing) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (auto [out_rate, in_rate] : {std::pair{48000, 44100}, std::pair{44100, 48000},
                                   std::pair{8000, 44100}, std::pair{32000, 11025}}) {
    std::vector<int16_t> in(2 * 6000);
    for (auto& s : in) s = static_cast<int16_t>(sample(rng));
    // The whole stream runs on the context's default kernel, so the comparison below checks the
    // other kernels against it as well as the splitting.
    Context whole = make(2, 2, out_rate, in_rate);
    const std::vector<int16_t> expected = run(whole.get(), in);
    for (auto kernel : kernels()) {
      Context parts = make(2, 2, out_rate, in_rate);
      ASSERT_TRUE(velgor::resampler_set_kernel(parts.get(), kernel));
      std::vector<int16_t> got;
      std::uniform_int_distribution<int> block(1, 700);
      size_t at = 0;
      // A first block shorter than the filter would be mirrored within its own length and give
      // different opening samples. The longest filter here, 44100 to 8000, has roughly 90 taps, so
      // 200 frames suffice; later blocks may be as short as one frame.
      int32_t frames = 200;  // the first block covers the filter
      while (at < in.size()) {
        // `at` counts samples, two to a frame, while `frames` counts frames; the limit keeps the
        // last block inside the input.
        frames = std::min<int32_t>(frames, static_cast<int32_t>((in.size() - at) / 2));
        const std::vector<int16_t> chunk(in.begin() + at, in.begin() + at + 2 * frames);
        const std::vector<int16_t> out = run(parts.get(), chunk);
        got.insert(got.end(), out.begin(), out.end());
        at += 2 * frames;
        frames = block(rng);
      }
      ASSERT_EQ(got.size(), expected.size()) << out_rate << " from " << in_rate;
      EXPECT_TRUE(got == expected) << out_rate << " from " << in_rate;
    }
  }
}

TEST(ResamplerProcess, RefusesUnusableBlocks) {
  Context ctx = make(2, 2, 48000, 44100);
  ASSERT_NE(ctx, nullptr);
  std::vector<int16_t> out(64, 99), in(64, 1);
  const auto untouched = out;
  EXPECT_EQ(resampler_process(nullptr, out.data(), in.data(), 4), VELGOR_EINVAL);
  EXPECT_EQ(resampler_process(ctx.get(), nullptr, in.data(), 4), VELGOR_EINVAL);
  EXPECT_EQ(resampler_process(ctx.get(), out.data(), nullptr, 4), VELGOR_EINVAL);
  EXPECT_EQ(resampler_process(ctx.get(), out.data(), in.data(), -1), VELGOR_EINVAL);
  // Nothing kept and nothing new: the mirrored start has no sample to read.
  EXPECT_EQ(resampler_process(ctx.get(), out.data(), in.data(), 0), VELGOR_EINVAL);
  // A null input with zero frames is refused here only because nothing is kept yet; the next test
  // shows it accepted once samples are held.
  EXPECT_EQ(resampler_process(ctx.get(), out.data(), nullptr, 0), VELGOR_EINVAL);
  EXPECT_EQ(resampler_process(ctx.get(), out.data(), in.data(), velgor::kResampleMaxBlock + 1),
            VELGOR_EINVAL);
  EXPECT_EQ(out, untouched);
  // A refused call must leave the stream where it was, still at its starting position, so that the
  // next valid block begins normally.
  EXPECT_EQ(ctx->kept_count, 0);
  EXPECT_EQ(ctx->filter->position, -7168);
  // The room query reports bad arguments through the same return value as the size, so a caller
  // has to check it before sizing a buffer with it.
  EXPECT_EQ(velgor::resampler_output_room(ctx.get(), -1), VELGOR_EINVAL);
  EXPECT_EQ(velgor::resampler_output_room(nullptr, 10), VELGOR_EINVAL);
}

// An empty block is legal once samples are kept, and it changes nothing. The 7 outputs before it
// and the 15 after it make 22, as many as a single block of 30 samples gives: 30 - 16 + 7 + 1.
TEST(ResamplerProcess, ZeroFramesOnKeptSamplesDrainsThem) {
  for (auto kernel : kernels()) {
    Context ctx = make(1, 1, 48000, 48000);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    std::vector<int16_t> in(10, 300);
    EXPECT_EQ(run(ctx.get(), in).size(), 7u);  // s = -7..-1; keeps all 10
    EXPECT_EQ(ctx->kept_count, 10);
    std::vector<int16_t> out(16, 0);
    // Nothing new: no more full windows, so no output, and nothing is lost.
    EXPECT_EQ(resampler_process(ctx.get(), out.data(), nullptr, 0), 0);
    EXPECT_EQ(ctx->kept_count, 10);
    std::vector<int16_t> more(20, 300);
    const std::vector<int16_t> rest = run(ctx.get(), more);
    EXPECT_EQ(rest.size(), 15u);  // windows starting at 0..14 of 30 samples
    for (int16_t s : rest) EXPECT_EQ(s, 300);
  }
}

// The product is cut to a whole number before 16 is added: 5 frames from 48000 to 8000 give 0.83,
// hence 16, and 4096 from 44100 to 48000 give 4458.2, hence 4474.
TEST(ResamplerProcess, OutputRoomIsRatioTimesFramesPlus16) {
  struct Case {
    int32_t out_rate, in_rate, frames, room;
  };
  for (const Case& c : {Case{44100, 48000, 1000, 934}, Case{44100, 22050, 100, 216},
                        Case{48000, 48000, 1, 17}, Case{8000, 48000, 5, 16},
                        Case{48000, 44100, 4096, 4474}}) {
    Context ctx = make(2, 2, c.out_rate, c.in_rate);
    EXPECT_EQ(velgor::resampler_output_room(ctx.get(), c.frames), c.room);
  }
}

// Counts the allocations the resampler asks for and refuses the one numbered
// `fail_at` (counting from 0; -1 refuses none).
struct AllocGate {
  // The counters are static because the hook is a bare function pointer with no argument for an
  // object. So only one gate may be alive at a time, and since nothing guards the counter,
  // resampler calls under a gate belong on one thread.
  static inline int calls = 0;
  static inline int fail_at = -1;
  // The number is compared before it is increased, so `fail_at` 0 refuses the very first request.
  // Later requests succeed again, and -1 never matches.
  static bool ask(size_t) { return calls++ != fail_at; }
  AllocGate(int fail) {
    calls = 0;
    fail_at = fail;
    velgor::resampler_set_alloc_gate(&ask);
  }
  // Taking the hook out here keeps a refusal from reaching code after the scope, even when an
  // assertion returns early.
  ~AllocGate() { velgor::resampler_set_alloc_gate(nullptr); }
};

// Creation allocates the context, the filter state and, on the first use of
// a rate pair, the pair's bank. Pairs no other test uses, so the first
// creation here is the one that builds.
TEST(ResamplerMemory, CreationFailsCleanlyAtEveryAllocation) {
  for (auto [out_rate, in_rate] : {std::pair{47000, 47000}, std::pair{43000, 47000}}) {
    int cold = 0;
    // Each round refuses one allocation further on, until creation succeeds because the refused
    // number was not reached. The gate is rebuilt in each round, which restarts the count at 0.
    for (;; ++cold) {
      AllocGate gate(cold);
      Context ctx;
      const std::string said = captured_create(2, 2, out_rate, in_rate, &ctx);
      if (ctx) break;
      EXPECT_EQ(said, "Can't allocate memory for resample context.") << "allocation " << cold;
    }
    EXPECT_GE(cold, 3);  // context, filter state, coefficient bank

    // The pair's bank now exists: only the context and its filter state.
    {
      AllocGate count(-1);
      Context ctx = make(2, 2, out_rate, in_rate);
      ASSERT_NE(ctx, nullptr);
      EXPECT_EQ(AllocGate::calls, 2);
    }
    // With the bank in place creation asks for two blocks, so refusing numbers 0 and 1 covers
    // both.
    for (int fail = 0; fail < 2; ++fail) {
      AllocGate gate(fail);
      Context ctx;
      EXPECT_EQ(captured_create(2, 2, out_rate, in_rate, &ctx),
                "Can't allocate memory for resample context.");
      EXPECT_EQ(ctx, nullptr) << "allocation " << fail;
    }
  }
}

// Pairs that go up all read the built-in phases, so the bank itself (its
// period's table) is what tells pairs apart.
TEST(ResamplerBank, OneBankPerRatePair) {
  for (auto [out_rate, in_rate] : {std::pair{48000, 44100}, std::pair{44100, 48000}}) {
    Context a = make(2, 2, out_rate, in_rate);
    // The channel counts differ on purpose: the bank must depend on the rates alone.
    Context b = make(1, 1, out_rate, in_rate);
    Context other = make(2, 2, in_rate, out_rate);
    Context unrelated = make(2, 2, 32000, 22050);
    ASSERT_TRUE(a && b && other && unrelated);
    EXPECT_EQ(a->bank, b->bank);
    EXPECT_EQ(a->filter->bank, b->filter->bank);
    EXPECT_EQ(a->taps, b->taps);
    EXPECT_NE(a->bank, other->bank);
    EXPECT_NE(a->filter->bank, other->filter->bank);
    EXPECT_NE(a->bank, unrelated->bank);

    // A bank outlives the contexts that used it: a later one gets the same.
    const velgor::resample_detail::FilterBank* shared = a->bank;
    // No context of this pair is left after the two resets, so the bank can only come from what
    // the library keeps.
    a.reset();
    b.reset();
    EXPECT_EQ(make(2, 1, out_rate, in_rate)->bank, shared);
  }
}

// A private bank is a copy: altering it leaves the shared one, and every other
// context of the pair, as they were.
TEST(ResamplerBank, PrivateBankLeavesTheSharedOneAlone) {
  std::vector<int16_t> in(2 * 2000);
  // The product soon leaves the 16-bit range and the cast wraps it, which gives a rough,
  // repeatable signal.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(i * 7919);
  Context before = make(2, 2, 32000, 44100);
  const auto want = run(before.get(), in);

  Context altered = make(2, 2, 32000, 44100);
  ASSERT_TRUE(velgor::resampler_alter_bank(altered.get(), [](int16_t* row, int32_t, int32_t length) {
    // Halved coefficients roughly halve the output, so the altered context cannot match `want` by
    // chance.
    for (int32_t i = 0; i < length; ++i) row[i] = static_cast<int16_t>(row[i] / 2);
  }));
  EXPECT_NE(altered->filter->bank, before->filter->bank);
  EXPECT_NE(run(altered.get(), in), want);

  Context after = make(2, 2, 32000, 44100);
  EXPECT_EQ(after->filter->bank, before->filter->bank);
  EXPECT_EQ(run(after.get(), in), want);
}

// Streams opened at once from several threads end up on one bank, whether
// the pair computes its phases (going down) or reads the built-in ones.
TEST(ResamplerBank, ThreadsOpeningAPairAtOnceShareOneBank) {
  constexpr int kThreads = 8;
  // Neither pair is opened earlier in this file, so the threads compete to create the bank instead
  // of finding it ready.
  for (const auto& rates : {std::pair{37000, 41000}, std::pair{41000, 37000}}) {
    const int32_t out_rate = rates.first, in_rate = rates.second;  // lambdas cannot capture bindings
    // The vector has its full size before the threads start. Each thread writes only its own
    // element and nothing is reallocated, so no lock is needed, and the elements are read only
    // after the joins.
    std::vector<Context> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&made, t, out_rate, in_rate] { made[t] = make(2, 2, out_rate, in_rate); });
    for (auto& t : threads) t.join();
    for (const Context& c : made) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->bank, made[0]->bank) << in_rate << " to " << out_rate;
    }
  }
}

TEST(ResamplerMemory, FailedBlockWritesNothingAndCanBeRetried) {
  std::vector<int16_t> first(2 * 300), second(2 * 3000);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<int16_t>(i * 37);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<int16_t>(i * 91);
  for (auto kernel : kernels()) {
    // This context gets the same two blocks without any refusal and supplies the expected output,
    // including the second block's dependence on the first.
    Context good = make(2, 2, 48000, 44100);
    ASSERT_TRUE(velgor::resampler_set_kernel(good.get(), kernel));
    const auto want1 = run(good.get(), first);
    const auto want2 = run(good.get(), second);

    Context ctx = make(2, 2, 48000, 44100);
    ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
    for (const auto* block : {&first, &second}) {  // the first allocates, the second grows
      const int32_t frames = static_cast<int32_t>(block->size() / 2);
      std::vector<int16_t> out(2 * velgor::resampler_output_room(ctx.get(), frames), 99);
      const auto untouched = out;
      const int32_t kept = ctx->kept_count, position = ctx->filter->position;
      {
        // The gate refuses the first request and ends with this scope, so the retry below can
        // allocate.
        AllocGate gate(0);
        EXPECT_EQ(resampler_process(ctx.get(), out.data(), block->data(), frames),
                  ERR_NO_MEMORY);
      }
      EXPECT_EQ(out, untouched);
      EXPECT_EQ(ctx->kept_count, kept);
      EXPECT_EQ(ctx->filter->position, position);
      // The retry passes only if the refused call consumed nothing: had it kept samples or moved
      // the position, this block and the next would differ from the undisturbed run.
      EXPECT_EQ(run(ctx.get(), *block), block == &first ? want1 : want2);
    }
  }
}

TEST(ResamplerMemory, SteadyStateAllocatesNothing) {
  for (auto kernel : kernels()) {
    for (int32_t out_ch : {1, 2, 6}) {
      Context ctx = make(out_ch, 2, 48000, 44100);
      ASSERT_TRUE(velgor::resampler_set_kernel(ctx.get(), kernel));
      std::vector<int16_t> in(2 * 4096, 5);
      // The first block lets the context grow its buffers. Later blocks of the same or a smaller
      // size have to fit into them, even with the kept samples in front.
      run(ctx.get(), in);
      // The gate sees only what the resampler asks for, so the vectors that `run` allocates do not
      // count.
      AllocGate count(-1);
      for (int block = 0; block < 5; ++block) run(ctx.get(), in);
      in.resize(2 * 1000);
      run(ctx.get(), in);
      EXPECT_EQ(AllocGate::calls, 0) << "kernel " << static_cast<int>(kernel) << " out " << out_ch;
    }
  }
}

}  // namespace
