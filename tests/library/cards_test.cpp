// Card information, PCM instances and chip families.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "cards/cards.h"
#include "channel/wire.h"
#include "fixtures.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

pcm_instance_caps caps_with(uint32_t playback, uint32_t capture) {
  pcm_instance_caps c{};
  c.playback.max_channels = playback;
  c.capture.max_channels = capture;
  return c;
}

// Names must match whole and in case: "audigy2", "Audigy2 " with a trailing space and the
// shortened "EMU10K" give OTHER, while YMF724 and YMF724F are separate families. The -MC6 and -MC4
// names share the CMI8738 family.
TEST(ChipFamily, FollowsTheTableExactly) {
  struct Case {
    const char* driver;
    int32_t family;
  };
  const Case cases[] = {
      {"EMU10K1", VELGOR_FAMILY_EMU10K1},
      {"Audigy", VELGOR_FAMILY_AUDIGY},
      {"Audigy2", VELGOR_FAMILY_AUDIGY2},
      {"CMI8738-MC6", VELGOR_FAMILY_CMI8738},
      {"CMI8738-MC4", VELGOR_FAMILY_CMI8738},
      {"CMI8738", VELGOR_FAMILY_CMI8738},
      {"CMI8338", VELGOR_FAMILY_CMI8338},
      {"CMIPCI", VELGOR_FAMILY_CMIPCI},
      {"YMF724", VELGOR_FAMILY_YMF724},
      {"YMF724F", VELGOR_FAMILY_YMF724F},
      {"YMF740", VELGOR_FAMILY_YMF740},
      {"YMF740C", VELGOR_FAMILY_YMF740C},
      {"YMF744", VELGOR_FAMILY_YMF744},
      {"YMF754", VELGOR_FAMILY_YMF754},
      {"audigy2", VELGOR_FAMILY_OTHER},
      {"Audigy2 ", VELGOR_FAMILY_OTHER},
      {"EMU10K", VELGOR_FAMILY_OTHER},
      {"", VELGOR_FAMILY_OTHER},
      {"Velgor Virtual", VELGOR_FAMILY_OTHER},
  };
  for (const Case& c : cases) {
    char field[16] = {};
    // The field starts zeroed and the longest name here has 14 characters, so a terminator follows
    // each of them; min would keep a longer name within the 16 bytes.
    std::memcpy(field, c.driver, std::min(std::strlen(c.driver), sizeof field));
    EXPECT_EQ(chip_family_of(field), c.family) << c.driver;
  }
  // A name that fills all 16 bytes has no terminator; it must not be read past.
  char full[16];
  // Copies 16 characters and leaves the literal's terminator behind. The text begins with YMF754,
  // so matching the beginning alone would give that family instead of OTHER.
  std::memcpy(full, "YMF754YMF754YMF7", sizeof full);
  EXPECT_EQ(chip_family_of(full), VELGOR_FAMILY_OTHER);
}

class CardsTest : public ::testing::Test {
 protected:
  // Three instances with 2, 6 and 2 playback channels. With the largest in the middle, taking the
  // first or the last instance would give 2, not 6.
  static driver::Card cmi_card() {
    driver::Card card = test_card("CMI8738");
    driver::PcmInstance six = card.pcms[0];
    six.name = "Multichannel";
    six.playback.max_channels = 6;
    card.pcms.push_back(six);
    card.pcms.push_back(card.pcms[0]);
    return card;
  }

  // The tests address these cards by position, 0 to 6, and use 7 as the first number with no card.
  // Adding or moving a card changes what they check.
  InProcessTransport t{config_of({test_card(), test_card("Audigy2"), test_card("YMF754"),
                                  cmi_card(), test_card("EMU10K1"), test_card("Audigy"),
                                  test_card("CMIPCI")})};
};

TEST_F(CardsTest, CardInfoAndFamily) {
  snd_ctl_card_info info = patterned<snd_ctl_card_info>();
  ASSERT_EQ(velgor_get_card_info(1, &info), 0);
  EXPECT_STREQ(info.driver, "Audigy2");
  EXPECT_EQ(card_chip_family(0), VELGOR_FAMILY_OTHER);
  EXPECT_EQ(card_chip_family(1), VELGOR_FAMILY_AUDIGY2);
  EXPECT_EQ(card_chip_family(3), VELGOR_FAMILY_CMI8738);
  EXPECT_EQ(card_chip_family(7), ERR_BAD_CARD);
}

TEST_F(CardsTest, MaxChannelsByFamily) {
  EXPECT_EQ(velgor_get_max_channels(0), 2);  // family 0: the instances decide
  EXPECT_EQ(velgor_get_max_channels(1), 8);  // Audigy2
  EXPECT_EQ(velgor_get_max_channels(2), 4);  // YMF754
  EXPECT_EQ(velgor_get_max_channels(3), 6);  // CMI8738: largest playback instance
  EXPECT_EQ(velgor_get_max_channels(4), 6);  // EMU10K1
  EXPECT_EQ(velgor_get_max_channels(5), 6);  // Audigy
  EXPECT_EQ(velgor_get_max_channels(6), 2);  // CMIPCI: the instances decide
}

TEST_F(CardsTest, MaxChannelsPassesFailuresOn) {
  // A count of 0 and a failed request both end as ERR_BAD_CARD here, although
  // velgor_get_pcm_instances gives ERR_REQUEST_FAILED for the failed one.
  t.host().set_fault(REQ_GET_PCM_INSTANCES, {driver::FaultKind::Result, 0});
  EXPECT_EQ(velgor_get_max_channels(0), ERR_BAD_CARD);
  t.host().set_fault(REQ_GET_PCM_INSTANCES, {driver::FaultKind::Transport, 0});
  EXPECT_EQ(velgor_get_max_channels(0), ERR_BAD_CARD);
  // An absurd count sizes no absurd array: the real instances still decide.
  t.host().set_fault(REQ_GET_PCM_INSTANCES, {driver::FaultKind::Result, INT32_MAX});
  EXPECT_EQ(velgor_get_max_channels(3), 6);
}

TEST_F(CardsTest, PcmCapsFillOneRecordPerInstance) {
  ASSERT_EQ(velgor_get_pcm_instances(3), 3);
  // The count just asserted sizes the array: the call takes no length, so the caller must have
  // room for as many records as the card reports.
  std::vector<pcm_instance_caps> caps(3, patterned<pcm_instance_caps>());
  // Drops the count request made above, so that the log holds just the two requests of the caps
  // call.
  t.clear();
  ASSERT_EQ(velgor_pcm_get_caps(3, caps.data()), 0);
  EXPECT_STREQ(caps[1].name, "Multichannel");
  EXPECT_EQ(caps[1].playback.max_channels, 6u);
  EXPECT_EQ(caps[2].playback.max_channels, 2u);
  EXPECT_EQ(velgor_pcm_find_max_chan(caps.data(), 3, 0), 6);
  // Sized by the instance count asked on the same handle.
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, static_cast<uint32_t>(REQ_GET_PCM_INSTANCES));
  EXPECT_EQ(sent[1].code, static_cast<uint32_t>(REQ_GET_PCM_CAPS));
  EXPECT_EQ(sent[1].data.size(), 3 * sizeof(pcm_instance_caps));
  EXPECT_EQ(t.opens(), 1);
  EXPECT_EQ(t.closes(), 1);
}

TEST_F(CardsTest, MaxChannelsAsksForNoMoreRecordsThanItsArrayHolds) {
  // The instance count it sizes its array by comes first; should the card
  // report more instances by the time the records are read, only as many
  // records as the array holds are asked for.
  t.host().set_fault(REQ_GET_PCM_INSTANCES, {driver::FaultKind::Result, 1, -1, 0, 1});
  t.clear();
  // The six-channel instance is the second record and does not fit an array of one.
  EXPECT_EQ(velgor_get_max_channels(3), 2);  // the first instance's two channels
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].code, static_cast<uint32_t>(REQ_GET_PCM_INSTANCES));
  EXPECT_EQ(sent[1].code, static_cast<uint32_t>(REQ_GET_PCM_CAPS));
  EXPECT_EQ(sent[1].data.size(), sizeof(pcm_instance_caps));
}

TEST_F(CardsTest, FailedRequestsGiveRequestFailed) {
  // The requests behind the calls below all fail in transport, so no driver value comes back and
  // the records must keep their pattern.
  for (uint32_t code : {REQ_GET_VERSION, REQ_GET_CARD_INFO, REQ_GET_PCM_INSTANCES,
                        REQ_GET_PCM_CAPS, REQ_SET_PCM}) {
    t.host().set_fault(code, {driver::FaultKind::Transport, 0});
  }
  snd_ctl_card_info info = patterned<snd_ctl_card_info>();
  EXPECT_EQ(velgor_get_version(), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_get_card_info(0, &info), ERR_REQUEST_FAILED);
  EXPECT_TRUE(still_patterned(info));
  EXPECT_EQ(velgor_get_pcm_instances(0), ERR_REQUEST_FAILED);
  pcm_instance_caps caps = patterned<pcm_instance_caps>();
  EXPECT_EQ(velgor_pcm_get_caps(0, &caps), ERR_REQUEST_FAILED);
  EXPECT_TRUE(still_patterned(caps));
  EXPECT_EQ(velgor_pcm_set_pcm(0), ERR_REQUEST_FAILED);
  // The family is worked out from the card information, so the failure of that request comes
  // through here instead of OTHER.
  EXPECT_EQ(card_chip_family(1), ERR_REQUEST_FAILED);
}

// Here the request itself succeeds and the reply carries a negative number, which must reach the
// caller as it is; ERR_REQUEST_FAILED is for failed transport and for counts that are too large.
TEST_F(CardsTest, DriverValuesPassThroughUnchanged) {
  t.host().set_fault(REQ_GET_VERSION, {driver::FaultKind::Result, VELGOR_EBADFD});
  t.host().set_fault(REQ_GET_PCM_INSTANCES, {driver::FaultKind::Result, -12});
  EXPECT_EQ(velgor_get_version(), VELGOR_EBADFD);
  EXPECT_EQ(velgor_get_pcm_instances(0), -12);
}

TEST_F(CardsTest, InstanceCountsBeyondOneCapsRequestAreRefused) {
  // A caller sizes its caps array by the count: the most one request carries
  // passes, one more is a driver fault.
  const int32_t most = int32_t(wire::kMaxPcmInstances);
  const struct {
    int32_t reported;
    int32_t expected;
  } cases[] = {{most, most}, {most + 1, ERR_REQUEST_FAILED}, {INT32_MAX, ERR_REQUEST_FAILED}};
  for (const auto& c : cases) {
    t.host().set_fault(REQ_GET_PCM_INSTANCES, {driver::FaultKind::Result, c.reported});
    EXPECT_EQ(velgor_get_pcm_instances(0), c.expected) << c.reported;
  }
}

TEST_F(CardsTest, SetPcmSendsTheInstanceOnly) {
  t.clear();
  EXPECT_EQ(velgor_pcm_set_pcm(2), 0);
  const auto sent = t.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, static_cast<uint32_t>(REQ_SET_PCM));
  EXPECT_EQ(sent[0].param_word(), 2);
  // Refused before anything is sent: the log still holds just the first request.
  EXPECT_EQ(velgor_pcm_set_pcm(-1), ERR_BAD_ARGUMENT);
  EXPECT_EQ(t.sent().size(), 1u);
}

TEST_F(CardsTest, FindPcmForChannels) {
  const pcm_instance_caps caps[] = {caps_with(2, 2), caps_with(6, 1)};
  struct Case {
    int32_t count, direction, channels, expected;
  };
  // The first instance with enough channels wins. For playback the limits are 2 and 6: asking for
  // 4 passes over instance 0 and gives 1, asking for 2 gives 0 although both fit, and 0 channels
  // fit the first. With a count of 1 the six-channel record is not looked at, so 4 fails. For
  // capture the limits are 2 and 1, so 3 fails. Directions other than 0 and 1 and counts below 1
  // are refused.
  const Case cases[] = {
      {2, 0, 4, 1},  {2, 0, 8, ERR_BAD_ARGUMENT}, {2, 0, 2, 0},  {2, 0, 0, 0},
      {1, 0, 4, ERR_BAD_ARGUMENT},  {2, 1, 2, 0}, {2, 1, 3, ERR_BAD_ARGUMENT},
      {2, 2, 1, ERR_BAD_ARGUMENT},  {2, -1, 1, ERR_BAD_ARGUMENT},
      {0, 0, 1, ERR_BAD_ARGUMENT},  {-3, 0, 1, ERR_BAD_ARGUMENT},
      {2, 0, -1, ERR_BAD_ARGUMENT},  // compared unsigned: no instance has that many
  };
  for (const Case& c : cases) {
    EXPECT_EQ(velgor_pcm_find_pcm_for_chan(caps, c.count, c.direction, c.channels), c.expected)
        << c.count << " " << c.direction << " " << c.channels;
  }
  EXPECT_EQ(velgor_pcm_find_pcm_for_chan(nullptr, 2, 0, 1), ERR_BAD_ARGUMENT);
}

TEST_F(CardsTest, FindMaxChannels) {
  // Playback limits are 2, 6 and 4, capture limits 2, 1 and 8, so the largest is not the first
  // record and sits in a different place for each direction.
  const pcm_instance_caps caps[] = {caps_with(2, 2), caps_with(6, 1), caps_with(4, 8)};
  EXPECT_EQ(velgor_pcm_find_max_chan(caps, 3, 0), 6);
  EXPECT_EQ(velgor_pcm_find_max_chan(caps, 3, 1), 8);
  // With a count of 1 only the first record is looked at, hence 2 and not 6.
  EXPECT_EQ(velgor_pcm_find_max_chan(caps, 1, 0), 2);
  const pcm_instance_caps none[] = {caps_with(0, 0)};
  // Zero is a valid answer when the records offer no channels, so a caller must not take it for a
  // failure; a count of 0 is the error.
  EXPECT_EQ(velgor_pcm_find_max_chan(none, 1, 0), 0);
  EXPECT_EQ(velgor_pcm_find_max_chan(caps, 0, 0), ERR_BAD_ARGUMENT);
  EXPECT_EQ(velgor_pcm_find_max_chan(caps, 3, 2), ERR_BAD_ARGUMENT);
  EXPECT_EQ(velgor_pcm_find_max_chan(nullptr, 3, 0), ERR_BAD_ARGUMENT);
}

}  // namespace
}  // namespace velgor::testing
