/*
 * Tests the functions that reset, narrow and set the parameters of a snd_pcm_hw_params record,
 * where low indexes are bit masks and 8 to 19 are intervals. Most tests prepare a record, make one
 * call and compare the result code, the parameter and the change marks in rmask and cmask with
 * literal values. Whole-record comparisons then show that nothing else was touched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hwparams/params.h"

namespace {

using velgor::hw_param_any;
using velgor::hw_param_interval;
using velgor::hw_param_set;
using velgor::hw_params_any;
using velgor::interval_refine;
using velgor::interval_refine_set;

constexpr uint32_t OMIN = SND_INTERVAL_OPENMIN;
constexpr uint32_t OMAX = SND_INTERVAL_OPENMAX;
constexpr uint32_t INT = SND_INTERVAL_INTEGER;
constexpr uint32_t EMPTY = SND_INTERVAL_EMPTY;
// Serves both as a mask word with every bit set and as the largest upper bound of an interval.
constexpr uint32_t ALL = 0xFFFFFFFFu;

// `offset` is in bytes. Copying the word out avoids reading the struct through a pointer of
// another type.
uint32_t word_at(const snd_pcm_hw_params& p, size_t offset) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&p) + offset, 4);
  return w;
}

// Names parameterised cases after their `name` field.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& param) const {
    // GoogleTest makes this part of the test's name, so within a suite each must be unique and
    // consist of letters, digits and underscores.
    return param.param.name;
  }
};

snd_pcm_hw_params garbage_record() {
  snd_pcm_hw_params p;
  // With a non-zero fill, a byte that the reset fails to write shows up as 0xA5; a zeroed record
  // would hide it.
  std::memset(&p, 0xA5, sizeof p);
  return p;
}

TEST(HwParamsAny, ExactBytes) {
  snd_pcm_hw_params p = garbage_record();
  hw_params_any(&p);
  // The expected image, built from byte offsets rather than the struct.
  std::vector<uint32_t> expected(636 / 4, 0);
  // Only the first two of a mask's eight words are filled; the others are expected to be 0.
  for (int k = 0; k < 4; ++k) {
    expected[(4 + 32 * k) / 4] = ALL;
    expected[(4 + 32 * k) / 4 + 1] = ALL;
  }
  // An interval takes 12 bytes: min, max, flags. Just max is non-zero; for k = 8 it lies at byte
  // 196 + 96 + 4 = 296, word 74.
  for (int k = 8; k <= 19; ++k) expected[(196 + 12 * k + 4) / 4] = ALL;
  // Bits 0 to 3 and 8 to 19, the same parameters that the two loops above fill.
  expected[544 / 4] = 0x000FFF0F;
  expected[548 / 4] = 0x000FFF0F;
  expected[552 / 4] = ALL;
  for (size_t w = 0; w < expected.size(); ++w)
    EXPECT_EQ(word_at(p, 4 * w), expected[w]) << "byte offset " << 4 * w;
}

TEST(HwParamAny, ResetsOneParameterAndMarksIt) {
  snd_pcm_hw_params p;
  std::memset(&p, 0, sizeof p);
  p.masks[2].bits[0] = 4;
  p.masks[2].bits[5] = 0x77;
  hw_param_any(&p, 2);
  EXPECT_EQ(p.masks[2].bits[0], ALL);
  EXPECT_EQ(p.masks[2].bits[1], ALL);
  EXPECT_EQ(p.masks[2].bits[5], 0x77u);  // words 2..7 are left alone
  *hw_param_interval(&p, 11) = {44100, 48000, OMIN | OMAX | INT | EMPTY | 0x30};
  hw_param_any(&p, 11);
  const snd_interval* rate = hw_param_interval(&p, 11);
  EXPECT_EQ(rate->min, 0u);
  EXPECT_EQ(rate->max, ALL);
  EXPECT_EQ(rate->flags, 0x30u);  // only the four flag bits are cleared
  // Marks add up: the second call keeps the bit that the first one set.
  EXPECT_EQ(p.rmask, (1u << 2) | (1u << 11));
  EXPECT_EQ(p.cmask, p.rmask);

  // Indexes below, between and above the two valid ranges. The comparison covers the marks as
  // well, so a rejected index must not leave one.
  for (int var : {-1, 4, 5, 7, 20, 31}) {
    const snd_pcm_hw_params before = p;
    hw_param_any(&p, var);
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0) << "var " << var;
  }
}

TEST(HwParamInterval, PointsIntoTheRecord) {
  snd_pcm_hw_params p;
  // The record is left uninitialised because only addresses are compared. The const overload must
  // lead to the same place as the other.
  for (int var = 8; var <= 19; ++var) {
    const auto offset = reinterpret_cast<const unsigned char*>(hw_param_interval(&p, var)) -
                        reinterpret_cast<const unsigned char*>(&p);
    EXPECT_EQ(offset, 196 + 12 * var);
    const snd_pcm_hw_params& cp = p;
    EXPECT_EQ(hw_param_interval(&cp, var), hw_param_interval(&p, var));
  }
}

// `i` is narrowed in place by `v`. The result is 1 when that changed it, 0 when not, and
// VELGOR_EINVAL when nothing is left.
struct RefineCase {
  const char* name;
  snd_interval i, v;
  snd_interval expected;
  int32_t result;
};

class IntervalRefine : public ::testing::TestWithParam<RefineCase> {};

TEST_P(IntervalRefine, Narrows) {
  const RefineCase& c = GetParam();
  snd_interval i = c.i;
  EXPECT_EQ(interval_refine(&i, &c.v), c.result);
  EXPECT_EQ(i.min, c.expected.min);
  EXPECT_EQ(i.max, c.expected.max);
  EXPECT_EQ(i.flags, c.expected.flags);
}

// In integer_closes_ends, `i` first takes the open bounds 10 and 20, and being integer then
// becomes 11 to 19 with the open bits gone. That closing step is not itself a change:
// integer_open_wraps returns 0 although min goes from 0xFFFFFFFF to 0. An empty result keeps the
// crossed bounds, as in disjoint_is_empty with min 44100 and max 8000.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalRefine,
    ::testing::Values(
        RefineCase{"both_ends_move", {0, ALL, 0}, {10, 20, OMIN}, {10, 20, OMIN}, 1},
        RefineCase{"no_change", {10, 20, 0}, {0, ALL, 0}, {10, 20, 0}, 0},
        RefineCase{"open_end_at_equal_min", {10, 20, 0}, {10, 30, OMIN}, {10, 20, OMIN}, 1},
        RefineCase{"open_end_at_equal_max", {10, 20, 0}, {0, 20, OMAX}, {10, 20, OMAX}, 1},
        RefineCase{"already_open_min", {10, 20, OMIN}, {10, 30, OMIN}, {10, 20, OMIN}, 0},
        // A new bound takes v's open bit, also when that closes i's end.
        RefineCase{"new_min_takes_closed_end", {5, 20, OMIN}, {8, 30, 0}, {8, 20, 0}, 1},
        RefineCase{"gains_integer", {10, 20, 0}, {0, ALL, INT}, {10, 20, INT}, 1},
        // Open ends of an integer interval close one step inwards.
        RefineCase{"integer_closes_ends", {0, ALL, INT}, {10, 20, OMIN | OMAX}, {11, 19, INT}, 1},
        RefineCase{"integer_open_wraps", {ALL, ALL, INT | OMIN}, {0, ALL, 0}, {0, ALL, INT}, 0},
        RefineCase{"point_becomes_integer", {5, 5, 0}, {0, ALL, 0}, {5, 5, INT}, 0},
        RefineCase{"open_point_is_empty", {5, 5, OMIN}, {0, ALL, 0}, {5, 5, OMIN | EMPTY}, VELGOR_EINVAL},
        RefineCase{"disjoint_is_empty", {44100, 48000, 0}, {8000, 8000, INT},
                   {44100, 8000, INT | EMPTY}, VELGOR_EINVAL},
        RefineCase{"integer_gap_is_empty", {0, ALL, INT}, {99, 100, OMIN | OMAX},
                   {100, 99, INT | EMPTY}, VELGOR_EINVAL},
        // Bounds compare unsigned: 0x80000000 is above 5.
        RefineCase{"unsigned_bounds", {5, ALL, 0}, {0x80000000u, ALL, 0},
                   {0x80000000u, ALL, 0}, 1},
        // v's empty bit is not read, nor is i's on entry.
        RefineCase{"empty_bits_ignored", {10, 20, EMPTY}, {0, ALL, EMPTY}, {10, 20, EMPTY}, 0}),
    CaseName());

TEST(IntervalRefineSet, NarrowsToOneWholeNumber) {
  snd_interval i{0, ALL, 0};
  EXPECT_EQ(interval_refine_set(&i, 48000), 1);
  EXPECT_EQ(i.min, 48000u);
  EXPECT_EQ(i.max, 48000u);
  EXPECT_EQ(i.flags, INT);
  EXPECT_EQ(interval_refine_set(&i, 48000), 0);
  // The upper bound drops to 44100 while the lower stays at 48000, so the interval is empty and
  // keeps its integer bit.
  EXPECT_EQ(interval_refine_set(&i, 44100), VELGOR_EINVAL);
  EXPECT_EQ(i.flags, INT | EMPTY);
}

// A record with every parameter at any, but nothing marked yet.
snd_pcm_hw_params fresh_record() {
  snd_pcm_hw_params p;
  hw_params_any(&p);
  // hw_params_any() marks every parameter it resets. Clearing the marks lets a test see those of
  // the one call it makes.
  p.rmask = p.cmask = 0;
  return p;
}

// `dir` picks the target: 0 is `value` itself, 1 the value above, -1 the one below. So "below"
// with 40 aims at 39, which is bit 7 of word 1.
struct MaskSetCase {
  const char* name;
  uint32_t initial[2];  // words 0 and 1 before
  int dir;
  uint32_t value;
  int32_t result;
  uint32_t after[2];
};

class MaskSet : public ::testing::TestWithParam<MaskSetCase> {};

TEST_P(MaskSet, KeepsOnlyTheTarget) {
  const MaskSetCase& c = GetParam();
  for (int var : {0, 2}) {
    snd_pcm_hw_params p = fresh_record();
    p.masks[var].bits[0] = c.initial[0];
    p.masks[var].bits[1] = c.initial[1];
    p.masks[var].bits[6] = 0x1234;  // words above 1 are cleared by a set
    snd_pcm_hw_params before = p;
    EXPECT_EQ(hw_param_set(&p, var, c.value, c.dir), c.result) << "var " << var;
    EXPECT_EQ(p.masks[var].bits[0], c.after[0]);
    EXPECT_EQ(p.masks[var].bits[1], c.after[1]);
    for (int w = 2; w < 8; ++w) EXPECT_EQ(p.masks[var].bits[w], 0u);
    // Any non-zero result marks the parameter, the error included, since an emptied mask has
    // changed too.
    const uint32_t marked = c.result != 0 ? 1u << var : 0u;
    EXPECT_EQ(p.rmask, marked);
    EXPECT_EQ(p.cmask, marked);
    // Nothing outside this mask and the two marks changed.
    before.masks[var] = p.masks[var];
    before.rmask = p.rmask;
    before.cmask = p.cmask;
    // With the mask and the marks copied over, a difference that remains would be a write to some
    // other field.
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskSet,
    ::testing::Values(MaskSetCase{"single_same_value", {1u << 3, 0}, 0, 3, 0, {1u << 3, 0}},
                      MaskSetCase{"narrow_from_any", {ALL, ALL}, 0, 3, 1, {1u << 3, 0}},
                      MaskSetCase{"bit_clear", {ALL & ~(1u << 5), ALL}, 0, 5, VELGOR_EINVAL, {0, 0}},
                      MaskSetCase{"above", {ALL, ALL}, 1, 7, 1, {1u << 8, 0}},
                      MaskSetCase{"below", {ALL, ALL}, -1, 40, 1, {0, 1u << 7}},
                      MaskSetCase{"below_zero", {ALL, ALL}, -1, 0, VELGOR_EINVAL, {0, 0}},
                      MaskSetCase{"word_one", {0, ALL}, 0, 63, 1, {0, 1u << 31}},
                      MaskSetCase{"two_values_to_one", {0x3, 0}, 0, 1, 1, {0x2, 0}},
                      MaskSetCase{"single_other_value", {1u << 3, 0}, 0, 4, VELGOR_EINVAL, {0, 0}},
                      // 256 and up have no bit; 0xFFFFFFFF + 1 does not wrap to 0.
                      MaskSetCase{"value_256", {ALL, ALL}, 0, 256, VELGOR_EINVAL, {0, 0}},
                      MaskSetCase{"above_255", {ALL, ALL}, 1, 255, VELGOR_EINVAL, {0, 0}},
                      MaskSetCase{"below_257", {ALL, ALL}, -1, 257, VELGOR_EINVAL, {0, 0}},
                      MaskSetCase{"above_wraps_not", {ALL, ALL}, 1, ALL, VELGOR_EINVAL, {0, 0}},
                      MaskSetCase{"huge", {ALL, ALL}, 0, ALL, VELGOR_EINVAL, {0, 0}}),
    CaseName());

// Values 64..255 fit in the record but not in the library's tests: -22, while
// the target's bit may stay set above word 1.
TEST(MaskSet, HighValueKeepsItsBitButReportsEmpty) {
  snd_pcm_hw_params p = fresh_record();
  // Word 3, bit 4 is 3 * 32 + 4 = 100. This bit was clear in the fresh record, where only words 0
  // and 1 are filled.
  p.masks[2].bits[3] = 1u << 4;  // value 100
  EXPECT_EQ(hw_param_set(&p, 2, 100, 0), VELGOR_EINVAL);
  EXPECT_EQ(p.masks[2].bits[3], 1u << 4);
  EXPECT_EQ(p.masks[2].bits[0] | p.masks[2].bits[1], 0u);
  // The mark is set in spite of the error.
  EXPECT_EQ(p.rmask, 1u << 2);
}

// `dir` 0 asks for exactly `value`, while -1 and 1 ask for the open gap next to it: 100 with -1
// gives the range between 99 and 100, both ends excluded.
struct IntervalSetCase {
  const char* name;
  snd_interval initial;
  uint32_t value;
  int dir;
  int32_t result;
  snd_interval after;
};

class IntervalSet : public ::testing::TestWithParam<IntervalSetCase> {};

TEST_P(IntervalSet, Narrows) {
  const IntervalSetCase& c = GetParam();
  snd_pcm_hw_params p = fresh_record();
  *hw_param_interval(&p, 11) = c.initial;
  EXPECT_EQ(hw_param_set(&p, 11, c.value, c.dir), c.result);
  const snd_interval* i = hw_param_interval(&p, 11);
  EXPECT_EQ(i->min, c.after.min);
  EXPECT_EQ(i->max, c.after.max);
  EXPECT_EQ(i->flags, c.after.flags);
  // As with masks, an error that empties the interval marks it as well.
  const uint32_t marked = c.result != 0 ? 1u << 11 : 0u;
  EXPECT_EQ(p.rmask, marked);
  EXPECT_EQ(p.cmask, marked);
}

// below_integer fails because no whole number lies between 99 and 100: closing the ends gives min
// 100 and max 99. below_zero has nothing under 0 and sets the empty bit with the bounds untouched.
// In above_max_wraps the upper end 0xFFFFFFFF + 1 becomes 0, below the lower one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntervalSet,
    ::testing::Values(
        IntervalSetCase{"exact", {0, ALL, 0}, 48000, 0, 1, {48000, 48000, INT}},
        IntervalSetCase{"exact_again", {48000, 48000, INT}, 48000, 0, 0, {48000, 48000, INT}},
        IntervalSetCase{"below", {0, ALL, 0}, 100, -1, 1, {99, 100, OMIN | OMAX}},
        IntervalSetCase{"below_integer", {0, ALL, INT}, 100, -1, VELGOR_EINVAL, {100, 99, INT | EMPTY}},
        IntervalSetCase{"above", {0, ALL, 0}, 100, 1, 1, {100, 101, OMIN | OMAX}},
        IntervalSetCase{"out_of_range", {44100, 48000, 0}, 8000, 0, VELGOR_EINVAL,
                        {44100, 8000, INT | EMPTY}},
        IntervalSetCase{"below_zero", {3, 9, INT}, 0, -1, VELGOR_EINVAL, {3, 9, INT | EMPTY}},
        IntervalSetCase{"above_max_wraps", {0, ALL, 0}, ALL, 1, VELGOR_EINVAL,
                        {ALL, 0, OMIN | OMAX | EMPTY}}),
    CaseName());

TEST(HwParamSet, InvalidIndexChangesNothing) {
  snd_pcm_hw_params p = fresh_record();
  for (int var : {-1, 4, 5, 7, 20, 31}) {
    const snd_pcm_hw_params before = p;
    // Unlike the error for an emptied parameter, this one leaves no mark, as an invalid index has
    // no parameter to mark.
    EXPECT_EQ(hw_param_set(&p, var, 3, 0), VELGOR_EINVAL) << "var " << var;
    EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0) << "var " << var;
  }
}

}  // namespace
