// Start-up outcomes and the card table it builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fixtures.h"
#include "startup_cases.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

// The reason is copied into a string, and a null text becomes an empty one, so tests can search it
// without a check of their own.
std::string reason() {
  const char* text = nullptr;
  velgor_startup_result(&text);
  return text ? text : "";
}

// What a refused library answers, whatever is asked.
void expect_refused_everywhere() {
  // The error depends on the kind of call. Most calls that take a card give ERR_BAD_CARD, as no
  // card is valid any more, while reading a value gives 0 and putting one gives
  // ERR_CONTROL_UNREADABLE.
  EXPECT_EQ(velgor_get_cards(), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_get_version(), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_mixer_get_ctls_number(0), ERR_BAD_CARD);
  EXPECT_EQ(velgor_mixer_get_ctl_list(0), nullptr);
  EXPECT_EQ(velgor_get_pcm_instances(0), ERR_BAD_CARD);
  EXPECT_EQ(velgor_get_max_channels(0), ERR_BAD_CARD);
  EXPECT_EQ(velgor_pcm_set_pcm(0), ERR_REQUEST_FAILED);
  pcm_instance_caps caps{};
  // Gives the searches below an instance with two playback channels to find, so their error comes
  // from the refused start-up and not from empty caps.
  caps.playback.max_channels = 2;
  EXPECT_EQ(velgor_pcm_find_pcm_for_chan(&caps, 1, 0, 2), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_pcm_find_max_chan(&caps, 1, 0), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_get_id_by_name(0, "Master Playback Volume", 0), ERR_BAD_CARD);
  EXPECT_EQ(velgor_mixer_get_value(0, kMasterVolume, 0), 0);
  EXPECT_EQ(velgor_mixer_put_value(0, kMasterVolume, 1, 0), ERR_CONTROL_UNREADABLE);
  EXPECT_EQ(velgor_mixer_wait(0, 10), ERR_BAD_CARD);
}

TEST(Startup, BuildsTheCardTable) {
  InProcessTransport t(two_cards());
  ASSERT_EQ(t.startup_result(), 0) << reason();
  EXPECT_EQ(velgor_startup_result(nullptr), 0);
  EXPECT_EQ(velgor_get_cards(), 2);
  EXPECT_EQ(velgor_mixer_get_ctls_number(1), kTestControls);
  const snd_ctl_elem_id* list = velgor_mixer_get_ctl_list(0);
  ASSERT_NE(list, nullptr);
  // The list keeps the driver's order, so the entry at position n has identifier n + 1.
  EXPECT_EQ(list[1].numid, static_cast<uint32_t>(kMasterVolume));
  EXPECT_STREQ(list[1].name, "Master Playback Volume");
  EXPECT_EQ(list[kFrontIndex1 - 1].index, 1u);
  EXPECT_EQ(velgor_get_version(), REQUIRED_DRIVER_VERSION);
}

TEST(Startup, SendsItsRequestsInOrderAndReadsEachListOnOneHandle) {
  InProcessTransport t(two_cards());
  t.clear();
  // The constructor has already run a start-up. Clearing first and starting again records exactly
  // one full sequence.
  ASSERT_EQ(t.restart(), 0);
  std::vector<uint32_t> codes;
  for (const SentRequest& r : t.sent()) codes.push_back(r.code);
  const std::vector<uint32_t> expected = {REQ_GET_VERSION,   REQ_GET_CARD_COUNT, REQ_GET_CTL_COUNT,
                                          REQ_GET_CTL_COUNT, REQ_GET_CTL_LIST,   REQ_GET_CTL_COUNT,
                                          REQ_GET_CTL_COUNT, REQ_GET_CTL_LIST};
  EXPECT_EQ(codes, expected);
  // version, card count, and per card: a count, then count + list together
  EXPECT_EQ(t.opens(), 6);
  EXPECT_EQ(t.closes(), 6);
}

TEST(Startup, ControlListBufferIsZeroFilledAndExactlySized) {
  // The cards differ in size, 8 controls and 1, so a buffer sized from the wrong card's count
  // would show.
  InProcessTransport t(config_of({test_card(), make_card("YMF754", {test_card().controls[1]})}));
  t.clear();
  ASSERT_EQ(t.restart(), 0);
  int lists = 0;
  for (const SentRequest& r : t.sent()) {
    if (r.code != REQ_GET_CTL_LIST) continue;
    const size_t controls = r.param_word() == 0 ? kTestControls : 1;
    EXPECT_EQ(r.data.size(), controls * sizeof(snd_ctl_elem_id)) << "card " << r.param_word();
    // Looks at the buffer as it went out, before the driver's entries are in it.
    EXPECT_TRUE(std::all_of(r.data.begin(), r.data.end(), [](std::byte b) { return b == std::byte{0}; }))
        << "card " << r.param_word();
    ++lists;
  }
  EXPECT_EQ(lists, 2);
}

class StartupFault : public ::testing::TestWithParam<StartupFaultCase> {};

// The fault must be in the configuration before the transport is built, because start-up runs
// during construction.
TEST_P(StartupFault, LeavesNoValidCard) {
  const StartupFaultCase& c = GetParam();
  driver::Config config = two_cards();
  config.driver_version = c.driver_version;
  // A fault code of 0 stands for a case without a fault, such as one that changes only the driver
  // version.
  if (c.fault_code) {
    config.faults[c.fault_code] = c.fault_transport
                                      ? driver::Fault{driver::FaultKind::Transport, 0}
                                      : driver::Fault{driver::FaultKind::Result, c.fault_result};
  }
  // Only the second card is emptied, yet card 0 must be unusable as well: one bad card spoils the
  // whole table.
  if (c.card_without_controls) config.cards[1].controls.clear();
  InProcessTransport t(std::move(config));
  EXPECT_EQ(t.startup_result(), c.startup);
  EXPECT_EQ(velgor_startup_result(nullptr), c.startup);
  EXPECT_NE(reason().find(c.reason_part), std::string::npos) << reason();
  EXPECT_EQ(velgor_get_cards(), c.cards);
  EXPECT_EQ(velgor_get_version(), c.version);
  EXPECT_EQ(velgor_mixer_get_ctls_number(0), ERR_BAD_CARD);
  // Start-up may also succeed without any valid card. The library isn't refused then, so the
  // general calls need not fail.
  if (c.startup != 0) expect_refused_everywhere();
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupFault, ::testing::ValuesIn(kStartupFaultCases),
                         [](const auto& p) { return std::string(p.param.what); });

TEST(Startup, NoDriverNamesThePathAndWhatToDo) {
  InProcessTransport t(two_cards());
  // The construction above succeeded with two cards. The failed restart therefore also has to take
  // away a table that was already in use.
  t.set_device_missing(true);
  ::setenv("VELGOR_DEVICE", "/nonexistent/ALSA32$", 1);
  EXPECT_EQ(t.restart(), ERR_DEVICE_OPEN);
  ::unsetenv("VELGOR_DEVICE");
  // The variable is unset by now, so the reason must have kept the path that was in force during
  // the restart.
  EXPECT_EQ(reason(), "no driver at /nonexistent/ALSA32$: start velgor-driver");
  expect_refused_everywhere();
  EXPECT_EQ(t.opens(), t.closes());
}

TEST(Startup, UsesTheFirstEightOfMoreCards) {
  std::vector<driver::Card> cards;
  for (int i = 0; i < 9; ++i) cards.push_back(test_card());
  cards[8].controls.clear();  // never read: a ninth card is not looked at
  InProcessTransport t(config_of(std::move(cards)));
  ASSERT_EQ(t.startup_result(), 0) << reason();
  EXPECT_EQ(velgor_get_cards(), MAX_CARDS);
  EXPECT_EQ(velgor_mixer_get_ctls_number(7), kTestControls);
  EXPECT_EQ(velgor_mixer_get_ctls_number(8), ERR_BAD_CARD);
  EXPECT_EQ(velgor_mixer_get_ctl_list(8), nullptr);
  // The reason can hold a note even though the start-up result is 0.
  EXPECT_NE(reason().find("reports 9 cards, the first 8 are used"), std::string::npos) << reason();
  for (const SentRequest& r : t.sent()) {
    if (r.code == REQ_GET_CTL_COUNT || r.code == REQ_GET_CTL_LIST) {
      EXPECT_LT(r.param_word(), 8);
    }
  }
}

TEST(Startup, RunningAgainReplacesTheTable) {
  {
    // The inner scope ends the first transport before the second is built, as both serve the same
    // library-wide table.
    InProcessTransport first(two_cards());
    ASSERT_EQ(velgor_get_cards(), 2);
  }
  InProcessTransport second(config_of({make_card("EMU10K1", {test_card().controls[0]})}));
  ASSERT_EQ(second.startup_result(), 0);
  EXPECT_EQ(velgor_get_cards(), 1);
  EXPECT_EQ(velgor_mixer_get_ctls_number(0), 1);
  EXPECT_EQ(velgor_mixer_get_ctls_number(1), ERR_BAD_CARD);
  // The first table had this name. Finding it now would mean that old entries were left behind the
  // single new one.
  EXPECT_EQ(velgor_get_id_by_name(0, "Master Playback Volume", 0), ERR_NOT_FOUND);
}

}  // namespace
}  // namespace velgor::testing
