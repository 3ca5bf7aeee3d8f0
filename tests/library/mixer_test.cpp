// Mixer control access: the record requests, the value functions and waits.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

// Each test gets its own fixture object and so its own transport and cards. A value written by one
// test is back at its initial setting in the next, which is why tests can rely on figures such as
// 20 for the master volume.
class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(t.startup_result(), 0); }

  // The value of a control as the driver holds it, read past the library's
  // value functions.
  snd_ctl_elem_value record_of(int32_t card, int32_t id) {
    // The call returns 0 even when its request fails, so the expectation below can't reveal a
    // failed read. Starting from zeros at least makes such a read give zeros instead of leftover
    // memory.
    snd_ctl_elem_value v{};
    EXPECT_EQ(velgor_mixer_get_ctl_val(card, id, &v), 0);
    return v;
  }
  int32_t value32(int32_t id, int i) {
    const snd_ctl_elem_value v = record_of(0, id);
    int32_t out;
    // Values of 32 bits lie packed one after another, so value 1 of the master volume is bytes 4
    // to 7. Copying the bytes avoids any question of alignment or of which union member was
    // written.
    std::memcpy(&out, v.value.bytes + 4 * i, sizeof out);
    return out;
  }
  int64_t value64(int32_t id, int i) {
    const snd_ctl_elem_value v = record_of(0, id);
    int64_t out;
    // Here the stride is 8 bytes; reading a 64-bit control with value32() would give only half of
    // its first value.
    std::memcpy(&out, v.value.bytes + 8 * i, sizeof out);
    return out;
  }
  size_t sent_with(uint32_t code) {
    size_t n = 0;
    // The comparison yields 0 or 1, so the sum is the number of recorded requests with this code
    // since the last clear().
    for (const SentRequest& r : t.sent()) n += r.code == code;
    return n;
  }

  InProcessTransport t{two_cards()};
};

TEST_F(MixerTest, ControlKeyHasTheCardInTheUpperBits) {
  t.clear();
  snd_ctl_elem_info info{};
  ASSERT_EQ(velgor_mixer_get_ctl_info(1, 5, &info), 0);
  snd_ctl_elem_value value = record_of(1, 5);
  ASSERT_EQ(velgor_mixer_put_ctl_val(1, 5, &value), 0);
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 3u);
  // 65541 is 1 * 65536 + 5: card 1 in the upper 16 bits, control 5 in the lower. The two reads and
  // the write must all use the same key.
  for (const SentRequest& r : sent) EXPECT_EQ(r.param_word(), 65541) << r.code;
  EXPECT_EQ(info.type, SND_CTL_ELEM_TYPE_BYTES);
  EXPECT_STREQ(info.id.name, "Raw Bytes");
}

TEST_F(MixerTest, InfoForAnUnlistedIdSendsNothingAndLeavesTheRecord) {
  // 65541 on card 0 would be card 1's control 5 if it reached the key.
  for (int32_t id : {0, -1, 99, 65536, 65541, INT32_MAX, INT32_MIN}) {
    t.clear();
    // Both functions return 0 whether or not they filled the record, so the return value says
    // nothing here. The pattern shows that the record was left alone, where a zeroed record would
    // also hide a write of zeros.
    snd_ctl_elem_info info = patterned<snd_ctl_elem_info>();
    snd_ctl_elem_value value = patterned<snd_ctl_elem_value>();
    EXPECT_EQ(velgor_mixer_get_ctl_info(0, id, &info), 0) << id;
    EXPECT_EQ(velgor_mixer_get_ctl_val(0, id, &value), 0) << id;
    EXPECT_TRUE(still_patterned(info)) << id;
    EXPECT_TRUE(still_patterned(value)) << id;
    EXPECT_TRUE(t.sent().empty()) << id;
    // The id is turned down before a handle is even opened, not merely before the request goes
    // out.
    EXPECT_EQ(t.opens(), 0) << id;
  }
}

// The record write reports 0 whatever becomes of it, so each step has to read the control back to
// learn the outcome. The volume must still be 20 after every refused attempt.
TEST_F(MixerTest, PutCtlValReturnsZeroWhenTheDriverRefuses) {
  snd_ctl_elem_value value = record_of(0, kMasterVolume);
  value.value.integer[0] = 99;  // outside 0..31: the driver refuses it
  EXPECT_EQ(velgor_mixer_put_ctl_val(0, kMasterVolume, &value), 0);
  EXPECT_EQ(value32(kMasterVolume, 0), 20);
  // A key the driver does not know.
  EXPECT_EQ(velgor_mixer_put_ctl_val(0, 500, &value), 0);
  // Only the write is made to fail. Reads still reach the driver, so value32() goes on showing the
  // real stored value.
  t.host().set_fault(REQ_PUT_CTL_VALUE, {driver::FaultKind::Transport, 0});
  // 3 lies within 0..31, so from here on only the injected fault can be what stops the write.
  value.value.integer[0] = 3;
  EXPECT_EQ(velgor_mixer_put_ctl_val(0, kMasterVolume, &value), 0);
  EXPECT_EQ(value32(kMasterVolume, 0), 20);
  t.host().set_fault(REQ_PUT_CTL_VALUE, {driver::FaultKind::Result, VELGOR_EINVAL});
  EXPECT_EQ(velgor_mixer_put_ctl_val(0, kMasterVolume, &value), 0);
  // The value function passes its own checks, as 3 and index 0 are valid, and then also returns 0
  // although the driver refused the write. A caller who must know has to read the value back.
  EXPECT_EQ(velgor_mixer_put_value(0, kMasterVolume, 3, 0), 0);
  EXPECT_EQ(value32(kMasterVolume, 0), 20);
}

TEST_F(MixerTest, RecordReadsReturnZeroWhenTheRequestFails) {
  t.host().set_fault(REQ_GET_CTL_INFO, {driver::FaultKind::Transport, 0});
  t.host().set_fault(REQ_GET_CTL_VALUE, {driver::FaultKind::Transport, 0});
  snd_ctl_elem_info info = patterned<snd_ctl_elem_info>();
  snd_ctl_elem_value value = patterned<snd_ctl_elem_value>();
  EXPECT_EQ(velgor_mixer_get_ctl_info(0, kMasterVolume, &info), 0);
  EXPECT_EQ(velgor_mixer_get_ctl_val(0, kMasterVolume, &value), 0);
  EXPECT_TRUE(still_patterned(info));
  EXPECT_TRUE(still_patterned(value));
  // The value functions then see zeroed records: no values, type 0.
  EXPECT_EQ(velgor_mixer_get_value(0, kMasterVolume, 0), 0);
  // A zeroed info record has a count of 0, so even index 0 lies past the end. Reading under the
  // same failure gives 0, which can't be told from a real value of 0.
  EXPECT_EQ(velgor_mixer_put_value(0, kMasterVolume, 3, 0), ERR_BAD_VALUE);
}

// One call of velgor_mixer_put_value() on card 0 and what must hold after it. `what` becomes part
// of the test name, so it has to be unique and made of letters, digits or underscores.
struct PutCase {
  const char* what;
  int32_t id;
  int32_t value;
  int32_t index;
  int32_t result;
  int64_t stored;  // the control's value at `index` (or 0) afterwards
};

// MixerTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class PutValue : public MixerTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(PutValue, ChecksTypeRangeAndIndex) {
  const PutCase& c = GetParam();
  // Drops the requests sent at start-up, so that the count below covers this one call.
  t.clear();
  EXPECT_EQ(velgor_mixer_put_value(0, c.id, c.value, c.index), c.result);
  const size_t puts = sent_with(REQ_PUT_CTL_VALUE);
  // An accepted value must be written exactly once. Counting the writes also catches a refused
  // value that was sent and then turned down by the driver, which the stored value alone would not
  // show.
  EXPECT_EQ(puts, c.result == 0 ? 1u : 0u) << "a refused value must not be written";
  // Where the stored value is looked at: the index written, when the control has it.
  const bool two_values = c.id == kMasterVolume;
  // For {kMasterVolume, 31, 1} this looks at value 1 and expects 31. For an index the control
  // lacks, such as index 1 of the switch, it falls back to value 0, which must be unchanged.
  const int at = c.index == 1 && two_values ? 1 : 0;
  // The initial counter, 2^32 + 5, doesn't fit in 32 bits, so it needs the wide read to show that
  // a refused write left both halves alone.
  if (c.id == kBigCounter) {
    EXPECT_EQ(value64(c.id, at), c.stored);
  } else if (c.id > 0 && c.id <= kTestControls) {
    // Ids 0, 99 and 65538 match neither branch: card 0 has no such control, so `stored` isn't
    // looked at for them.
    EXPECT_EQ(value32(c.id, at), c.stored);
  }
}

// Refused cases expect the initial value from test_card(), accepted ones the value just written;
// bytesWriteBack is accepted yet stays 0. Limits are tried from both sides, as with 31 and 32 for
// the volume. The aliasing id is 65536 + 2, which would name card 1's volume if it were added to
// card 0's key unchecked.
INSTANTIATE_TEST_SUITE_P(
    Cases, PutValue,
    ::testing::Values(
        PutCase{"boolOff", kMasterSwitch, 0, 0, 0, 0},
        PutCase{"boolTwo", kMasterSwitch, 2, 0, ERR_BAD_VALUE, 1},
        PutCase{"boolMinusOne", kMasterSwitch, -1, 0, ERR_BAD_VALUE, 1},
        PutCase{"boolSecondValueOfOne", kMasterSwitch, 1, 1, ERR_BAD_VALUE, 1},
        PutCase{"intRight", kMasterVolume, 31, 1, 0, 31},
        PutCase{"intLeftZero", kMasterVolume, 0, 0, 0, 0},
        PutCase{"intAboveMax", kMasterVolume, 32, 0, ERR_BAD_VALUE, 20},
        PutCase{"intIndexTwo", kMasterVolume, 5, 2, ERR_BAD_VALUE, 20},
        PutCase{"intIndexNegative", kMasterVolume, 5, -1, ERR_BAD_VALUE, 20},
        PutCase{"intIndexHuge", kMasterVolume, 5, INT32_MAX, ERR_BAD_VALUE, 20},
        PutCase{"signedLow", kBalance, -10, 0, 0, -10},
        PutCase{"signedBelow", kBalance, -11, 0, ERR_BAD_VALUE, 0},
        PutCase{"enumLast", kCaptureSource, 3, 0, 0, 3},
        PutCase{"enumPastLast", kCaptureSource, 4, 0, ERR_BAD_VALUE, 0},
        PutCase{"enumNegative", kCaptureSource, -1, 0, ERR_BAD_VALUE, 0},
        PutCase{"int64Big", kBigCounter, 2147483647, 0, 0, 2147483647},
        PutCase{"int64Negative", kBigCounter, -1, 0, ERR_BAD_VALUE, kBigCounterStart},
        PutCase{"int64IndexOne", kBigCounter, 1, 1, ERR_BAD_VALUE, kBigCounterStart},
        PutCase{"bytesWriteBack", kRawBytes, 7, 0, 0, 0},
        PutCase{"idZero", 0, 1, 0, ERR_BAD_VALUE, 0},
        PutCase{"unlistedId", 99, 1, 0, ERR_BAD_VALUE, 0},
        PutCase{"aliasingId", 65536 + kMasterVolume, 1, 0, ERR_BAD_VALUE, 0}),
    [](const auto& p) { return std::string(p.param.what); });

// For a type the function doesn't convert, the value 7 is ignored, yet the call succeeds and still
// sends a write. The three requests are the steps of each accepted put: info for type and limits,
// the current record, then the record written back.
TEST_F(MixerTest, PutValueOnAnotherTypeWritesBackWhatItRead) {
  t.clear();
  EXPECT_EQ(velgor_mixer_put_value(0, kRawBytes, 7, 0), 0);
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].code, static_cast<uint32_t>(REQ_GET_CTL_INFO));
  EXPECT_EQ(sent[1].code, static_cast<uint32_t>(REQ_GET_CTL_VALUE));
  EXPECT_EQ(sent[2].code, static_cast<uint32_t>(REQ_PUT_CTL_VALUE));
  // The four bytes are still 0, so the 7 never reached the record.
  EXPECT_EQ(value32(kRawBytes, 0), 0);
}

TEST_F(MixerTest, GetValueByType) {
  struct Case {
    int32_t id, index, expected;
  };
  // An index out of range and an unlisted id both read as 0, the same as a real zero; only id 0
  // gives an error. This differs from putting a value, where all three are refused with
  // ERR_BAD_VALUE.
  const Case cases[] = {
      {kMasterSwitch, 0, 1},  {kMasterVolume, 1, 20},   {kMasterVolume, 2, 0},
      {kMasterVolume, -1, 0}, {kMasterVolume, INT32_MAX, 0},
      {kCaptureSource, 0, 0}, {kBigCounter, 0, 5},  // the lower 32 bits of 2^32 + 5
      {kRawBytes, 0, 0},      {kFrontIndex1, 0, 7}, {0, 0, ERR_BAD_VALUE},
      {99, 0, 0},             {65536 + kMasterVolume, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velgor_mixer_get_value(0, c.id, c.index), c.expected) << c.id << "," << c.index;
  }
  // 2147483647 is the largest value an int32_t can carry, so this one comes back whole, unlike the
  // initial counter.
  ASSERT_EQ(velgor_mixer_put_value(0, kBigCounter, 2147483647, 0), 0);
  EXPECT_EQ(velgor_mixer_get_value(0, kBigCounter, 0), 2147483647);
}

TEST_F(MixerTest, MinMaxAndCountByType) {
  struct Case {
    int32_t id;
    int32_t min, max, count;
  };
  // For the enumerated control the maximum reported is the number of items, 4, although the last
  // item that can be written is 3. The counter's maximum is cut to 5000000000 - 4294967296 =
  // 705032704.
  const Case cases[] = {
      {kMasterSwitch, 0, 1, 1},  {kMasterVolume, 0, 31, 2}, {kCaptureSource, 0, 4, 1},
      {kBalance, -10, 10, 1},
      // the lower 32 bits of 5 000 000 000
      {kBigCounter, 0, static_cast<int32_t>(5'000'000'000 & 0xFFFFFFFF), 1},
  };
  for (const Case& c : cases) {
    // 1234 is none of the expected results, so an output that was never stored can't pass by
    // chance.
    int32_t min = 1234, max = 1234, count = 1234;
    EXPECT_EQ(velgor_mixer_get_min_max(0, c.id, &min, &max), 0);
    EXPECT_EQ(velgor_mixer_get_count_of_values(0, c.id, &count), 0);
    EXPECT_EQ(min, c.min) << c.id;
    EXPECT_EQ(max, c.max) << c.id;
    EXPECT_EQ(count, c.count) << c.id;
  }
  // Other types store nothing; an unlisted id reports no values.
  int32_t min = 1234, max = 1234, count = 1234;
  EXPECT_EQ(velgor_mixer_get_min_max(0, kRawBytes, &min, &max), 0);
  EXPECT_EQ(min, 1234);
  EXPECT_EQ(max, 1234);
  EXPECT_EQ(velgor_mixer_get_min_max(0, 99, &min, &max), 0);
  EXPECT_EQ(min, 1234);
  EXPECT_EQ(velgor_mixer_get_count_of_values(0, 99, &count), 0);
  EXPECT_EQ(count, 0);
  // One address may be missing.
  EXPECT_EQ(velgor_mixer_get_min_max(0, kMasterVolume, nullptr, &max), 0);
  EXPECT_EQ(max, 31);
  EXPECT_EQ(velgor_mixer_get_min_max(0, kBalance, &min, nullptr), 0);
  EXPECT_EQ(min, -10);
  EXPECT_EQ(velgor_mixer_get_min_max(0, 0, &min, &max), ERR_BAD_VALUE);
  EXPECT_EQ(velgor_mixer_get_count_of_values(0, 0, &count), ERR_BAD_VALUE);
  // With no address for the count the call still returns 0 and has nothing to store.
  EXPECT_EQ(velgor_mixer_get_count_of_values(0, kMasterVolume, nullptr), 0);
}

// A lookup has to match the whole name, including case, together with the control index. "Front
// Playback Volume" exists only under index 1, so asking for index 0 finds nothing.
TEST_F(MixerTest, NameLookups) {
  struct Case {
    const char* name;
    int32_t index;
    int32_t expected;
  };
  // 44 characters: a lookup that cut the name to the 43 a record holds would wrongly find
  // kLongName. The 42-character prefix below catches the opposite mistake, comparing only as far
  // as the given name reaches.
  const std::string too_long = std::string(kLongControlName) + "X";
  const std::string prefix(kLongControlName, 42);
  const Case cases[] = {
      {"Master Playback Volume", 0, kMasterVolume},
      {"Front Playback Volume", 1, kFrontIndex1},
      {"Front Playback Volume", 0, ERR_NOT_FOUND},
      {"Master Playback Volume", 1, ERR_NOT_FOUND},
      {"Master Playback Volume", -1, ERR_NOT_FOUND},
      {"master playback volume", 0, ERR_NOT_FOUND},
      {"Master Playback", 0, ERR_NOT_FOUND},
      {"", 0, ERR_NOT_FOUND},
      {kLongControlName, 0, kLongName},
      {too_long.c_str(), 0, ERR_NOT_FOUND},
      {prefix.c_str(), 0, ERR_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velgor_get_id_by_name(0, c.name, c.index), c.expected) << c.name << "," << c.index;
  }
}

TEST_F(MixerTest, ByNameValueFunctions) {
  // The last two arguments are the index of the value and then the index of the control. This line
  // sets value 1 of control index 0; the front volume below uses value 0 of control index 1.
  EXPECT_EQ(velgor_mixer_put_value_by_name(0, "Master Playback Volume", 9, 1, 0), 0);
  EXPECT_EQ(velgor_mixer_get_value_by_name(0, "Master Playback Volume", 1, 0), 9);
  EXPECT_EQ(velgor_mixer_put_value_by_name(0, "Front Playback Volume", 4, 0, 1), 0);
  EXPECT_EQ(velgor_mixer_get_value_by_name(0, "Front Playback Volume", 0, 1), 4);
  // Once the name is found, the checks on range and index apply as for a call by id: 40 is above
  // 31, and value 5 doesn't exist.
  EXPECT_EQ(velgor_mixer_put_value_by_name(0, "Master Playback Volume", 40, 0, 0), ERR_BAD_VALUE);
  EXPECT_EQ(velgor_mixer_put_value_by_name(0, "Master Playback Volume", 4, 5, 0), ERR_BAD_VALUE);
  const std::string too_long = std::string(kLongControlName) + "X";
  for (const char* name : {"No Such Control", "", too_long.c_str()}) {
    t.clear();
    // An unknown name becomes ERR_BAD_ARGUMENT here, not the ERR_NOT_FOUND that
    // velgor_get_id_by_name() gives.
    EXPECT_EQ(velgor_mixer_put_value_by_name(0, name, 1, 0, 0), ERR_BAD_ARGUMENT) << name;
    EXPECT_EQ(velgor_mixer_get_value_by_name(0, name, 0, 0), ERR_BAD_ARGUMENT) << name;
    // Names are looked up in the table built at start-up, so a failed lookup costs no request.
    EXPECT_TRUE(t.sent().empty()) << name;
  }
  EXPECT_EQ(velgor_mixer_put_value_by_name(0, "Front Playback Volume", 4, 0, 0), ERR_BAD_ARGUMENT);
}

// Runs each call twice, first with a driver that answers and then with one whose requests all
// fail. Both times every handle opened must be closed again. The calls by name cost as many
// requests as those by id, since the lookup sends none.
TEST_F(MixerTest, EveryRequestHasItsOwnHandleOnEveryPath) {
  struct Call {
    const char* what;
    std::function<void()> run;
    int requests;  // when the driver answers everything
  };
  snd_ctl_elem_info info{};
  snd_ctl_elem_value value{};
  snd_ctl_card_info card_info{};
  pcm_instance_caps caps[4]{};
  int32_t a = 0, b = 0;
  const std::vector<Call> calls = {
      {"version", [] { velgor_get_version(); }, 1},
      {"card info", [&] { velgor_get_card_info(0, &card_info); }, 1},
      {"instances", [] { velgor_get_pcm_instances(0); }, 1},
      {"caps", [&] { velgor_pcm_get_caps(0, caps); }, 2},
      {"set pcm", [] { velgor_pcm_set_pcm(0); }, 1},
      {"max channels", [] { velgor_get_max_channels(1); }, 3},
      {"ctl info", [&] { velgor_mixer_get_ctl_info(0, kMasterVolume, &info); }, 1},
      {"ctl val", [&] { velgor_mixer_get_ctl_val(0, kMasterVolume, &value); }, 1},
      {"put ctl val", [&] { velgor_mixer_put_ctl_val(0, kMasterVolume, &value); }, 1},
      {"wait", [] { velgor_mixer_wait(0, 1); }, 1},
      {"put value", [] { velgor_mixer_put_value(0, kMasterVolume, 4, 0); }, 3},
      {"get value", [] { velgor_mixer_get_value(0, kMasterVolume, 0); }, 2},
      {"put by name", [] { velgor_mixer_put_value_by_name(0, "Balance", 1, 0, 0); }, 3},
      {"get by name", [] { velgor_mixer_get_value_by_name(0, "Balance", 0, 0); }, 2},
      {"min max", [&] { velgor_mixer_get_min_max(0, kMasterVolume, &a, &b); }, 1},
      {"count", [&] { velgor_mixer_get_count_of_values(0, kMasterVolume, &a); }, 1},
  };
  // Fills the record that the "put ctl val" entry writes, so that it sends values the driver
  // accepts.
  ASSERT_EQ(velgor_mixer_get_ctl_val(0, kMasterVolume, &value), 0);
  for (const Call& call : calls) {
    t.clear();
    call.run();
    EXPECT_EQ(static_cast<int>(t.sent().size()), call.requests) << call.what;
    // Only the caps query sends two requests on one handle.
    const int handles = std::string(call.what) == "caps" ? 1 : call.requests;
    EXPECT_EQ(t.opens(), handles) << call.what;
    EXPECT_EQ(t.closes(), handles) << call.what;
  }
  // Every request failing at the transport: still nothing left open.
  for (uint32_t code = 0; code < 120; ++code) {
    // Faults are set per request code. A request with a code of 120 or more would still be
    // answered, so the bound has to grow with the codes.
    t.host().set_fault(code, {driver::FaultKind::Transport, 0});
  }
  for (const Call& call : calls) {
    t.clear();
    call.run();
    // The number of requests isn't compared in this round, because a failed one can end a call
    // early. Requiring at least one open keeps the balance check from passing on a call that did
    // nothing.
    EXPECT_GT(t.opens(), 0) << call.what;
    EXPECT_EQ(t.opens(), t.closes()) << call.what;
  }
  // This asks the driver's side, independently of the transport's own counters.
  EXPECT_EQ(t.host().open_connections(), 0);
}

TEST_F(MixerTest, WaitTimesOutWhenNothingChanges) {
  // Anything this process changed before is reported first; then it is quiet.
  velgor_mixer_wait(0, 10);
  EXPECT_EQ(velgor_mixer_wait(0, 10), VELGOR_ETIMEDOUT);
  t.clear();
  // The result doesn't matter here; the call is made only for the request it sends, whose block
  // must carry the card, the timeout and zeros elsewhere.
  velgor_mixer_wait(1, 10);
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 1u);
  request_block block;
  // Must stop the test on a mismatch, as the copy below would otherwise read past the end of a
  // shorter parameter.
  ASSERT_EQ(sent[0].param.size(), sizeof block);
  std::memcpy(&block, sent[0].param.data(), sizeof block);
  EXPECT_EQ(block.target, 1);
  EXPECT_EQ(block.value, 10);
  EXPECT_EQ(block.device, 0);
  EXPECT_EQ(block.byte_count, 0);
  EXPECT_EQ(block.result, 0);
}

TEST_F(MixerTest, WaitEndsOnAChangeFromAnotherThread) {
  velgor_mixer_wait(0, 10);  // take in what was there before
  // If the assertion below fails, the future's destructor still waits for this thread, so the
  // waiter can't outlive the fixture's transport.
  auto waiter = std::async(std::launch::async, [] { return velgor_mixer_wait(0, 30000); });
  // Gives the waiter time to block first. Should the write win the race anyway, the wait reports
  // it as an earlier change, so the result doesn't depend on this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(velgor_mixer_put_value(0, kMasterVolume, 11, 0), 0);
  EXPECT_GE(waiter.get(), 0);
}

// Unlike the record calls, a wait hides nothing: a transport failure becomes ERR_REQUEST_FAILED,
// while an error result from the driver comes back unchanged.
TEST_F(MixerTest, WaitPassesFailuresOn) {
  t.host().set_fault(REQ_MIXER_WAIT, {driver::FaultKind::Transport, 0});
  EXPECT_EQ(velgor_mixer_wait(0, 10), ERR_REQUEST_FAILED);
  t.host().set_fault(REQ_MIXER_WAIT, {driver::FaultKind::Result, -EIO});
  EXPECT_EQ(velgor_mixer_wait(0, 10), -EIO);
}

}  // namespace
}  // namespace velgor::testing
