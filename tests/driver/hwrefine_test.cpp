// Refinement on its own: what the device allows, and the rules between
// parameters, as a table of records in and bounds out.

#include <gtest/gtest.h>

#include "core/hwrefine.h"
#include "params.h"

namespace velgor::driver {
namespace {

using namespace test::params;

// Leaves the list of rates empty, so a case built on this tests the continuous range from lo to hi
// and not a choice among listed rates.
StreamCaps rate_range(uint32_t lo, uint32_t hi) {
  StreamCaps c;
  c.present = true;
  c.rate_min = lo;
  c.rate_max = hi;
  return c;
}

// Rates must be given in ascending order, because the range is taken from the first and the last;
// an empty list leaves the default range. Formats is a mask with one bit per format number, S16_LE
// alone unless the case says otherwise.
StreamCaps caps_of(std::vector<uint32_t> rates, uint32_t max_ch = 2, uint64_t formats = uint64_t{1} << SND_PCM_FORMAT_S16_LE) {
  StreamCaps c;
  c.present = true;
  c.max_channels = max_ch;
  c.rates = rates;
  if (!rates.empty()) {
    c.rate_min = rates.front();
    c.rate_max = rates.back();
  }
  c.formats = formats;
  return c;
}

// Both ends are inclusive; equal ends mean that refining must leave a single value.
struct Bound {
  int var;
  uint32_t min, max;
};

struct RefineCase {
  const char* what;
  StreamCaps caps;
  std::vector<std::pair<int, uint32_t>> set;  // parameters fixed before refining
  std::vector<Bound> expect;
};

class Refine : public ::testing::TestWithParam<RefineCase> {};

TEST_P(Refine, Narrows) {
  const RefineCase& rc = GetParam();
  auto p = any_params();
  for (const auto& [var, v] : rc.set) set(p, var, v);
  // Stops the case on a refusal, since the bounds of a refused record prove nothing.
  ASSERT_EQ(hw_refine(p, rc.caps), 0) << rc.what;
  for (const Bound& b : rc.expect) {
    EXPECT_EQ(iv(p, b.var).min, b.min) << rc.what << " var " << b.var;
    EXPECT_EQ(iv(p, b.var).max, b.max) << rc.what << " var " << b.var;
  }
  // A refined record refines to itself.
  auto again = p;
  ASSERT_EQ(hw_refine(again, rc.caps), 0);
  // The copy carries along whatever change bits the first call left, so zero here needs the second
  // call both to clear the mask and to narrow nothing further.
  EXPECT_EQ(again.cmask, 0u) << rc.what;
}

// The expected values follow from the arithmetic between parameters. 441 frames in 10000 us give
// 44100 Hz; 96 frame bits at 16 per sample give 6 channels; 768 frames times 4 periods are 3072
// frames, which is 12288 bytes at 4 bytes a frame and 64000 us at 48000 Hz; 50688 buffer bytes
// over 2816 are 18 periods.
INSTANTIATE_TEST_SUITE_P(
    Table, Refine,
    ::testing::Values(
        RefineCase{"listed rates snap both ends", caps_of({22050, 44100, 48000}),
                   {}, {{SND_PCM_HW_PARAM_RATE, 22050, 48000}}},
        RefineCase{"a rate between listed ones", caps_of({22050, 44100, 48000}),
                   {{SND_PCM_HW_PARAM_PERIOD_SIZE, 441}, {SND_PCM_HW_PARAM_PERIOD_TIME, 10000}},
                   {{SND_PCM_HW_PARAM_RATE, 44100, 44100}}},
        RefineCase{"rate range cut by a period", rate_range(8000, 96000),
                   {{SND_PCM_HW_PARAM_PERIOD_SIZE, 480}, {SND_PCM_HW_PARAM_PERIOD_TIME, 10000}},
                   {{SND_PCM_HW_PARAM_RATE, 48000, 48000}}},
        RefineCase{"32-bit format gives 32 sample bits", caps_of({48000}, 2, 1u << 10),
                   {{SND_PCM_HW_PARAM_CHANNELS, 2}},
                   {{SND_PCM_HW_PARAM_SAMPLE_BITS, 32, 32}, {SND_PCM_HW_PARAM_FRAME_BITS, 64, 64}}},
        RefineCase{"frame bits give the channels", caps_of({48000}, 8),
                   {{SND_PCM_HW_PARAM_FRAME_BITS, 96}}, {{SND_PCM_HW_PARAM_CHANNELS, 6, 6}}},
        RefineCase{"buffer from period and periods", caps_of({48000}),
                   {{SND_PCM_HW_PARAM_CHANNELS, 2}, {SND_PCM_HW_PARAM_PERIOD_SIZE, 768},
                    {SND_PCM_HW_PARAM_PERIODS, 4}},
                   {{SND_PCM_HW_PARAM_BUFFER_SIZE, 3072, 3072}, {SND_PCM_HW_PARAM_BUFFER_BYTES, 12288, 12288},
                    {SND_PCM_HW_PARAM_BUFFER_TIME, 64000, 64000}}},
        RefineCase{"periods from buffer bytes", caps_of({44100}),
                   {{SND_PCM_HW_PARAM_CHANNELS, 2}, {SND_PCM_HW_PARAM_PERIOD_BYTES, 2816},
                    {SND_PCM_HW_PARAM_BUFFER_BYTES, 50688}},
                   {{SND_PCM_HW_PARAM_PERIODS, 18, 18}, {SND_PCM_HW_PARAM_PERIOD_SIZE, 704, 704}}}),
    [](const auto& p) {
      // googletest accepts only letters, digits and underscores in a parameter name, and names
      // must be unique, so two descriptions may not differ in punctuation alone.
      std::string n = p.param.what;
      for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(RefineFlags, OpenEndsOfWholeNumberParametersClose) {
  auto p = any_params();
  iv(p, SND_PCM_HW_PARAM_CHANNELS) = snd_interval{0, 2, SND_INTERVAL_OPENMIN};  // (0, 2]
  ASSERT_EQ(hw_refine(p, caps_of({48000}, 8)), 0);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_CHANNELS).min, 1u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_CHANNELS).max, 2u);
  auto q = any_params();
  iv(q, SND_PCM_HW_PARAM_CHANNELS) = snd_interval{2, 2, SND_INTERVAL_OPENMAX};  // [2, 2): nothing
  EXPECT_EQ(hw_refine(q, caps_of({48000}, 8)), VELGOR_EINVAL);
  auto e = any_params();
  // The numeric bounds stay wide here; the flag by itself must be enough for a refusal.
  iv(e, SND_PCM_HW_PARAM_RATE).flags = SND_INTERVAL_EMPTY;
  EXPECT_EQ(hw_refine(e, caps_of({48000})), VELGOR_EINVAL);
}

TEST(Choose, PicksOneConfigurationOfWhatIsLeft) {
  auto p = any_params();
  set(p, SND_PCM_HW_PARAM_PERIOD_SIZE, 512);
  HwSetup s;
  // Formats 2 and 10, two rates and one or two channels are all still open, so the choice falls to
  // the lowest of each.
  ASSERT_EQ(hw_choose(p, caps_of({44100, 48000}, 2, (1u << 2) | (1u << 10)), s), 0);
  EXPECT_EQ(s.format, 2u);  // the first format
  EXPECT_EQ(s.channels, 1u);
  EXPECT_EQ(s.rate, 44100u);
  EXPECT_EQ(s.period_frames, 512u);
  EXPECT_EQ(s.periods, 2u);  // the fewest
  EXPECT_EQ(s.buffer_frames, 1024u);
  EXPECT_EQ(s.frame_bytes(), 2u);
  // The choice is also written back into the record: 1024 frames of 2 bytes.
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_BUFFER_BYTES).min, 2048u);
}

}  // namespace
}  // namespace velgor::driver
