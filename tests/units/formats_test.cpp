/*
 * Checks velgor_pcm_format_size(), which turns a format code and a sample count into bytes or
 * VELGOR_EINVAL. A table of chosen cases covers the arithmetic at its limits, and a sweep over
 * codes 0 to 43 compares each with a list of sample sizes kept here.
 */
#include <gtest/gtest.h>

#include "velgor.h"

namespace {

struct SizeCase {
  uint32_t format;
  uint32_t samples;
  // Holds either a byte count or the error code, as the function returns both through one signed
  // value.
  int32_t bytes;
};

class FormatSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FormatSize, MatchesTable) {
  const SizeCase& c = GetParam();
  EXPECT_EQ(velgor_pcm_format_size(c.format, c.samples), c.bytes)
      << "format " << c.format << ", samples " << c.samples;
}

// Traced wraps: format 10 has 4 bytes a sample, and 4 * 0x40000001 is 0x100000004, of which the
// low 32 bits are 4. Format 32 has 3, and 3 * 0x60000000 leaves 0x20000000. For format 22 a signed
// halving of 0xFFFFFFFE would give -1 instead of 0x7FFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatSize,
    ::testing::Values(SizeCase{0, 7, 7}, SizeCase{1, 7, 7}, SizeCase{2, 2, 4}, SizeCase{3, 3, 6},
                      SizeCase{5, 1, 2}, SizeCase{6, 1, 4}, SizeCase{9, 3, 12},
                      SizeCase{10, 6, 24}, SizeCase{14, 2, 8}, SizeCase{16, 2, 16},
                      SizeCase{17, 3, 24}, SizeCase{18, 1, 4}, SizeCase{19, 2, 8},
                      SizeCase{20, 5, 5}, SizeCase{21, 5, 5}, SizeCase{32, 2, 6},
                      SizeCase{39, 5, 15}, SizeCase{43, 1, 3},
                      // 4-bit ADPCM: an unsigned halving, odd counts refused.
                      SizeCase{22, 4, 2}, SizeCase{22, 0, 0}, SizeCase{22, 3, VELGOR_EINVAL},
                      SizeCase{22, 0xFFFFFFFEu, 0x7FFFFFFF}, SizeCase{22, 0xFFFFFFFFu, VELGOR_EINVAL},
                      // Unsupported codes.
                      SizeCase{23, 1, VELGOR_EINVAL}, SizeCase{27, 0, VELGOR_EINVAL}, SizeCase{31, 2, VELGOR_EINVAL},
                      SizeCase{44, 1, VELGOR_EINVAL}, SizeCase{256, 1, VELGOR_EINVAL},
                      SizeCase{0xFFFFFFFFu, 1, VELGOR_EINVAL},
                      // Products wrap modulo 2^32.
                      SizeCase{16, 0x20000000u, 0}, SizeCase{2, 0x80000000u, 0},
                      SizeCase{10, 0x40000001u, 4}, SizeCase{32, 0x60000000u, 0x20000000},
                      SizeCase{2, 0x40000000u, static_cast<int32_t>(0x80000000u)}));

// Every code: the size of one sample as the format list defines it (written
// out here, not taken from the library's table), and every supported code
// gives 0 for 0 samples.
TEST(FormatTable, EveryCodeFollowsItsClass) {
  // Indexed by format code. The entry for 22 is not compared, because that code has no whole
  // number of bytes per sample.
  const int32_t expected_one[44] = {1,   1,   2,   2,   2,   2,   4,   4,   4,   4,   4,
                                    4,   4,   4,   4,   4,   8,   8,   4,   4,   1,   1,
                                    VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, VELGOR_EINVAL, 3,
                                    3,   3,   3,   3,   3,   3,   3,   3,   3,   3,   3};
  int supported = 0;
  for (uint32_t code = 0; code < 44; ++code) {
    SCOPED_TRACE(code);
    // Two samples share a byte, so one alone is refused.
    if (code == 22) {
      EXPECT_EQ(velgor_pcm_format_size(code, 1), VELGOR_EINVAL);
      EXPECT_EQ(velgor_pcm_format_size(code, 2), 1);
    } else {
      EXPECT_EQ(velgor_pcm_format_size(code, 1), expected_one[code]);
      if (expected_one[code] > 0) {
        EXPECT_EQ(velgor_pcm_format_size(code, 1000), 1000 * expected_one[code]);
      }
    }
    const bool is_supported = code == 22 || expected_one[code] > 0;
    // An unsupported code is an error even for 0 samples, so a result of 0 still tells that the
    // code is known.
    EXPECT_EQ(velgor_pcm_format_size(code, 0), is_supported ? 0 : VELGOR_EINVAL);
    supported += is_supported;
  }
  // Codes 0 to 21 are 22, code 22 is one more, and 32 to 43 are 12. This total guards the list
  // above against a slip.
  EXPECT_EQ(supported, 35);
}

}  // namespace
