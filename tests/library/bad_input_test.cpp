// Bad input on every exported function: each gives its code, sends nothing
// and writes nothing.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

// The transport holds two cards, 0 and 1, and is built before SetUp runs. The start must succeed
// first: otherwise the codes below could come from a library that never started rather than from
// the bad input.
class BadInput : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(t.startup_result(), 0); }
  InProcessTransport t{two_cards()};
};

TEST_F(BadInput, InvalidCardsOnEveryCardFunction) {
  struct Call {
    const char* what;
    std::function<int32_t(int32_t card)> run;
    int32_t expected;
  };
  // These records are shared by the calls and checked once after the loops, so a byte written for
  // any of the bad cards breaks the pattern.
  snd_ctl_card_info card_info = patterned<snd_ctl_card_info>();
  snd_ctl_elem_info info = patterned<snd_ctl_elem_info>();
  snd_ctl_elem_value value = patterned<snd_ctl_elem_value>();
  pcm_instance_caps caps = patterned<pcm_instance_caps>();
  int32_t min = 1234, max = 1234, count = 1234;
  // The codes differ by function. Putting a value counts as an unreadable control and the by-name
  // calls as a bad argument, while getting a value, the range and the count give 0. For the last
  // two only the unchanged 1234s show that nothing was filled in.
  const std::vector<Call> calls = {
      {"card info", [&](int32_t c) { return velgor_get_card_info(c, &card_info); }, ERR_BAD_CARD},
      {"instances", [](int32_t c) { return velgor_get_pcm_instances(c); }, ERR_BAD_CARD},
      {"caps", [&](int32_t c) { return velgor_pcm_get_caps(c, &caps); }, ERR_BAD_CARD},
      {"max channels", [](int32_t c) { return velgor_get_max_channels(c); }, ERR_BAD_CARD},
      {"ctls number", [](int32_t c) { return velgor_mixer_get_ctls_number(c); }, ERR_BAD_CARD},
      {"ctl list", [](int32_t c) { return velgor_mixer_get_ctl_list(c) ? 1 : 0; }, 0},
      {"id by name",
       [](int32_t c) { return velgor_get_id_by_name(c, "Master Playback Volume", 0); },
       ERR_BAD_CARD},
      {"ctl info", [&](int32_t c) { return velgor_mixer_get_ctl_info(c, 2, &info); }, ERR_BAD_CARD},
      {"ctl val", [&](int32_t c) { return velgor_mixer_get_ctl_val(c, 2, &value); }, ERR_BAD_CARD},
      {"put ctl val", [&](int32_t c) { return velgor_mixer_put_ctl_val(c, 2, &value); },
       ERR_BAD_CARD},
      {"wait", [](int32_t c) { return velgor_mixer_wait(c, 10); }, ERR_BAD_CARD},
      {"put value", [](int32_t c) { return velgor_mixer_put_value(c, 2, 1, 0); }, ERR_CONTROL_UNREADABLE},
      {"get value", [](int32_t c) { return velgor_mixer_get_value(c, 2, 0); }, 0},
      {"put by name",
       [](int32_t c) { return velgor_mixer_put_value_by_name(c, "Master Playback Volume", 1, 0, 0); },
       ERR_BAD_ARGUMENT},
      {"get by name",
       [](int32_t c) { return velgor_mixer_get_value_by_name(c, "Master Playback Volume", 0, 0); },
       ERR_BAD_ARGUMENT},
      {"min max", [&](int32_t c) { return velgor_mixer_get_min_max(c, 2, &min, &max); }, 0},
      {"count", [&](int32_t c) { return velgor_mixer_get_count_of_values(c, 2, &count); }, 0},
  };
  // 2 is the first number past the last card, and 65536 would become card 0 if cut to 16 bits.
  for (int32_t card : {-1, 2, 7, 8, 9, 65536, 1000000, INT32_MAX, INT32_MIN}) {
    for (const Call& call : calls) {
      // Empties the log so that a request found afterwards belongs to this one call.
      t.clear();
      EXPECT_EQ(call.run(card), call.expected) << call.what << " card " << card;
      EXPECT_TRUE(t.sent().empty()) << call.what << " card " << card;
    }
  }
  EXPECT_TRUE(still_patterned(card_info));
  EXPECT_TRUE(still_patterned(info));
  EXPECT_TRUE(still_patterned(value));
  EXPECT_TRUE(still_patterned(caps));
  EXPECT_EQ(min, 1234);
  EXPECT_EQ(max, 1234);
  EXPECT_EQ(count, 1234);
}

// Where a card is named it is card 0, which exists, so the null address alone decides the result.
// The range and the count accept null and still give 0, but they do send a request.
TEST_F(BadInput, MissingAddresses) {
  struct Call {
    const char* what;
    std::function<int32_t()> run;
    int32_t expected;
  };
  const std::vector<Call> calls = {
      {"card info", [] { return velgor_get_card_info(0, nullptr); }, ERR_BAD_ARGUMENT},
      {"caps", [] { return velgor_pcm_get_caps(0, nullptr); }, ERR_BAD_ARGUMENT},
      {"find pcm", [] { return velgor_pcm_find_pcm_for_chan(nullptr, 1, 0, 2); }, ERR_BAD_ARGUMENT},
      {"find max", [] { return velgor_pcm_find_max_chan(nullptr, 1, 0); }, ERR_BAD_ARGUMENT},
      {"ctl info", [] { return velgor_mixer_get_ctl_info(0, 2, nullptr); }, ERR_BAD_ARGUMENT},
      {"ctl val", [] { return velgor_mixer_get_ctl_val(0, 2, nullptr); }, ERR_BAD_ARGUMENT},
      {"put ctl val", [] { return velgor_mixer_put_ctl_val(0, 2, nullptr); }, ERR_BAD_ARGUMENT},
      {"id by name", [] { return velgor_get_id_by_name(0, nullptr, 0); }, ERR_BAD_ARGUMENT},
      {"put by name", [] { return velgor_mixer_put_value_by_name(0, nullptr, 1, 0, 0); },
       ERR_BAD_ARGUMENT},
      {"get by name", [] { return velgor_mixer_get_value_by_name(0, nullptr, 0, 0); },
       ERR_BAD_ARGUMENT},
      {"min max", [] { return velgor_mixer_get_min_max(0, 2, nullptr, nullptr); }, 0},
      {"count", [] { return velgor_mixer_get_count_of_values(0, 2, nullptr); }, 0},
      {"startup result", [] { return velgor_startup_result(nullptr); }, 0},
  };
  for (const Call& call : calls) {
    t.clear();
    EXPECT_EQ(call.run(), call.expected) << call.what;
    // The two that still read the control send one request; nothing else goes out.
    const bool reads = std::string(call.what) == "min max" || std::string(call.what) == "count";
    // The exception is found by label, so renaming either entry in the table would make this
    // expect 0 requests where 1 is sent.
    EXPECT_EQ(t.sent().size(), reads ? 1u : 0u) << call.what;
  }
}

// The control key has 16 bits for the identifier: a larger one must never
// reach the driver, where it would name another card's control.
TEST_F(BadInput, IdentifiersOutsideTheKeyAreRefused) {
  // A record read from a real control, so that the identifier is the one wrong thing in the record
  // writes below.
  snd_ctl_elem_value value{};
  ASSERT_EQ(velgor_mixer_get_ctl_val(0, kMasterVolume, &value), 0);
  // Control 5 of card 1 is where 65536 + 5 on card 0 would land if the bits above the lowest 16
  // spilled into the card number.
  const int32_t card1_before = velgor_mixer_get_value(1, 5, 0);
  // -65531 and 65536 + 5 both keep 5 in their lower 16 bits, since -65531 + 65536 = 5, and 65536
  // keeps 0.
  for (int32_t id : {0, -1, -65531, 65536, 65536 + 5, INT32_MAX, INT32_MIN}) {
    t.clear();
    EXPECT_EQ(velgor_mixer_put_ctl_val(0, id, &value), ERR_BAD_ARGUMENT) << id;
    EXPECT_EQ(velgor_mixer_put_value(0, id, 1, 0), ERR_BAD_VALUE) << id;
    // Reading treats the cases differently: identifier 0 is a bad value, while the others just
    // read as 0.
    EXPECT_EQ(velgor_mixer_get_value(0, id, 0), id == 0 ? ERR_BAD_VALUE : 0) << id;
    // Only write requests are ruled out here; other requests in the log do not fail the test.
    for (const SentRequest& r : t.sent()) {
      EXPECT_NE(r.code, static_cast<uint32_t>(REQ_PUT_CTL_VALUE)) << id;
    }
  }
  EXPECT_EQ(velgor_mixer_get_value(1, 5, 0), card1_before);
}

}  // namespace
}  // namespace velgor::testing
