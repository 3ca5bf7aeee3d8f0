// Opening and closing streams on each chip family, the routing each sets,
// control operations, status, the wait and its priority raise, and bad input.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "pcm_fixture.h"

namespace velgor::testing {
namespace {

// (name, control index) of every control a request 84 wrote, in order.
std::vector<std::pair<std::string, uint32_t>> writes(const FakeStreams& fake) {
  std::vector<std::pair<std::string, uint32_t>> out;
  const int32_t n = velgor_mixer_get_ctls_number(0);
  const snd_ctl_elem_id* list = velgor_mixer_get_ctl_list(0);
  std::map<uint32_t, std::pair<std::string, uint32_t>> by_id;
  for (int32_t i = 0; i < n; ++i) by_id[list[i].numid] = {list[i].name, list[i].index};
  for (const auto& l : fake.log_of(REQ_PUT_CTL_VALUE)) {
    snd_ctl_elem_value v;
    std::memcpy(&v, l.data.data(), sizeof v);
    out.push_back(by_id[uint32_t(l.word() & 0xFFFF)]);
  }
  return out;
}

std::vector<int32_t> values(const char* name, uint32_t control_index, int count) {
  std::vector<int32_t> out;
  for (int j = 0; j < count; ++j) {
    out.push_back(velgor_mixer_get_value_by_name(0, name, j, int32_t(control_index)));
  }
  return out;
}

std::vector<int32_t> sparse(int count, std::initializer_list<std::pair<int, int32_t>> entries) {
  std::vector<int32_t> v(size_t(count), 0);
  for (auto [i, value] : entries) v[size_t(i)] = value;
  return v;
}

const std::vector<int32_t> kEmuFrontVolume = {255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0};
const std::vector<int32_t> kEmuFrontRouting = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};

TEST(Open, SixChannelsOnEmu10k1) {
  FakeStreams fake(config_with(
      card_of("EMU10K1", emu_controls(12), {instance("PCM", 2), instance("PCM 2", 2)})));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 1, 0, 48000, 6, 2, &pcm), 0);
  ASSERT_NE(pcm, nullptr);

  // Three two-channel driver streams, all on the instance given.
  const auto opens = fake.log_of(REQ_PCM_OPEN);
  ASSERT_EQ(opens.size(), 3u);
  for (const auto& o : opens) {
    EXPECT_EQ(o.block().device, 1);
    EXPECT_EQ(o.block().value, 0);
  }
  for (const auto& hw : fake.log_of(REQ_PCM_HW_PARAMS)) {
    EXPECT_EQ(hw_value(hw_of(hw), SND_PCM_HW_PARAM_CHANNELS), 2u);
  }
  ASSERT_NE(pcm->rear_stream, nullptr);
  ASSERT_NE(pcm->center_lfe_stream, nullptr);
  EXPECT_EQ(pcm->requested_channels, 6);
  EXPECT_EQ(pcm->chip_family, 1);
  EXPECT_EQ(pcm->rear_stream->requested_channels, 0);

  // The routing: every stream on the front tables first, then the rear and
  // center/LFE ones, and nothing else.
  const auto w = writes(fake);
  std::set<std::string> allowed = {"EMU10K1 PCM Send Volume", "EMU10K1 PCM Send Routing",
                                   "Wave Surround Playback Volume", "Wave Center Playback Volume",
                                   "Wave LFE Playback Volume", "Headphone Center Playback Switch",
                                   "Headphone LFE Playback Switch"};
  ASSERT_EQ(w.size(), 72u + 26u + 28u);
  for (const auto& [name, index] : w) EXPECT_TRUE(allowed.count(name)) << name;
  EXPECT_EQ(w[0], std::make_pair(std::string("EMU10K1 PCM Send Volume"), 0u));
  EXPECT_EQ(w[1], std::make_pair(std::string("EMU10K1 PCM Send Routing"), 0u));
  EXPECT_EQ(w[72], std::make_pair(std::string("Wave Surround Playback Volume"), 0u));
  EXPECT_EQ(w[100], std::make_pair(std::string("Headphone Center Playback Switch"), 1u));

  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 0, 12), kEmuFrontVolume);
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 0, 12), kEmuFrontRouting);
  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 1, 12),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255}));
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 1, 12),
            (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 2, 3, 0, 0, 2, 3}));
  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 2, 12),
            (std::vector<int32_t>{0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0}));
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 2, 12),
            (std::vector<int32_t>{0, 0, 0, 0, 6, 7, 0, 0, 6, 7, 0, 0}));
  EXPECT_EQ(values("Wave Surround Playback Volume", 0, 2), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(values("Wave Center Playback Volume", 0, 1), std::vector<int32_t>{0});
  EXPECT_EQ(values("Headphone LFE Playback Switch", 1, 1), std::vector<int32_t>{1});
  EXPECT_EQ(values("Master Playback Volume", 0, 2), (std::vector<int32_t>{20, 20}));

  // The write paces itself: the wait returns at once, without a request.
  fake.clear_log();
  EXPECT_EQ(velgor_pcm_wait(pcm, 1000), 0);
  EXPECT_TRUE(fake.log().empty());

  // Closing: center/LFE first, front last, every handle closed.
  const auto ids = fake.stream_ids();
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  const auto closes = fake.log_of(REQ_PCM_CLOSE);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0].word(), ids[2]);
  EXPECT_EQ(closes[1].word(), ids[1]);
  EXPECT_EQ(closes[2].word(), ids[0]);
  EXPECT_EQ(fake.inner().opens(), fake.inner().closes());
}

struct RoutingCase {
  const char* chip;
  uint32_t sends;
  int32_t direction;
  int32_t channels;
  size_t streams;
  size_t settings;
};

void PrintTo(const RoutingCase& c, std::ostream* os) {
  *os << c.chip << (c.direction ? " capture " : " playback ") << c.channels << " channels";
}

class Routing : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, SettingsPerFamilyAndLayout) {
  const RoutingCase& c = GetParam();
  FakeStreams fake(config_with(card_of(c.chip, emu_controls(c.sends), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, c.direction, 0, 0, 48000, c.channels, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_EQ(fake.log_of(REQ_PCM_OPEN).size(), c.streams);
  EXPECT_EQ(writes(fake).size(), c.settings);
}

INSTANTIATE_TEST_SUITE_P(
    Families, Routing,
    ::testing::Values(RoutingCase{"EMU10K1", 12, 0, 2, 1, 72},
                      RoutingCase{"EMU10K1", 12, 0, 4, 2, 72 + 26},
                      RoutingCase{"EMU10K1", 12, 0, 3, 1, 72},
                      RoutingCase{"EMU10K1", 12, 1, 6, 3, 0},  // capture changes no control
                      RoutingCase{"Audigy", 24, 1, 2, 1, 0},
                      RoutingCase{"Audigy2", 24, 0, 2, 1, 144},
                      RoutingCase{"Audigy2", 24, 0, 4, 2, 144 + 24},
                      RoutingCase{"Audigy2", 24, 0, 6, 3, 144 + 24 + 48}));

TEST(Open, SixChannelsOnAudigy2SetsItsTables) {
  FakeStreams fake(config_with(card_of("Audigy2", emu_controls(24), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &raw), 0);
  PcmHandle pcm(raw);
  const auto front_volume = sparse(24, {{0, 255}, {1, 255}, {8, 255}, {17, 255}});
  const auto front_routing = sparse(24, {{0, 8}, {8, 8}, {16, 8}, {1, 9}, {9, 9}, {17, 9}});
  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 0, 24), front_volume);
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 0, 24), front_routing);
  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 1, 24),
            sparse(24, {{2, 255}, {3, 255}, {10, 255}, {19, 255}}));
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 1, 24), front_routing);  // rear keeps the front's
  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 2, 24), front_volume);
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 2, 24),
            sparse(24, {{0, 6}, {8, 6}, {16, 6}, {1, 7}, {9, 7}, {17, 7}}));
  // A later two-channel open puts every stream back on the front tables.
  velgor_pcm* two = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &two), ERR_STREAM_REFUSED)
      << "three streams are open on the instance already";
  pcm.reset();
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &two), 0);
  PcmHandle second(two);
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 2, 24), front_routing);
}

TEST(Open, RoutingFailureKeepsTheHandleAndReportsTheSetting) {
  // No per-stream controls for the third stream: the routing stops at the
  // first setting that has no control (-10002).
  auto controls = emu_controls(12);
  std::erase_if(controls, [](const driver::Control& c) { return c.index == 2; });
  FakeStreams fake(config_with(card_of("EMU10K1", controls, {instance("PCM", 2)})));
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm), ERR_BAD_ARGUMENT);
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(writes(fake).size(), 48u);
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  EXPECT_EQ(fake.inner().opens(), fake.inner().closes());
}

TEST(Open, AttachedStreamFailureLeavesTheFrontForTheCaller) {
  driver::PcmInstance p = instance("PCM", 2);
  p.playback.substreams = 1;
  FakeStreams fake(config_with(card_of("EMU10K1", emu_controls(12), {p})));
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 4, 2, &pcm), ERR_STREAM_REFUSED);
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm->rear_stream, nullptr);
  EXPECT_EQ(pcm->requested_channels, 4);
  EXPECT_TRUE(writes(fake).empty());
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  EXPECT_EQ(fake.log_of(REQ_PCM_CLOSE).size(), 1u);
}

TEST(Open, FourChannelsOnYmf744UseTheRearInstance) {
  FakeStreams fake(config_with(card_of(
      "YMF744", ymf_controls(), {instance("YMF744 PCM", 2), instance("YMF744 Rear PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 5, 0, 48000, 4, 2, &raw), 0);
  PcmHandle pcm(raw);
  const auto opens = fake.log_of(REQ_PCM_OPEN);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].block().device, 0);
  EXPECT_EQ(opens[1].block().device, 1);
  const auto w = writes(fake);
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].first, "Shared Rear/Line-In Switch");
  EXPECT_EQ(values("Surround Playback Switch", 0, 2), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(values("Surround Playback Volume", 0, 2), (std::vector<int32_t>{31, 31}));
}

TEST(Open, YmfSetUpGoesOnPastRefusedSettings) {
  auto controls = ymf_controls();
  controls.erase(controls.begin());  // no "Shared Rear/Line-In Switch"
  FakeStreams fake(config_with(
      card_of("YMF754", controls, {instance("PCM", 2), instance("Rear", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 1, 0, 0, 48000, 4, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_EQ(writes(fake).size(), 4u);
  EXPECT_EQ(values("Surround Playback Volume", 0, 2), (std::vector<int32_t>{31, 31}));
}

TEST(Open, YmfTwoChannelsSetNothing) {
  FakeStreams fake(config_with(card_of("YMF724", ymf_controls(), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_TRUE(writes(fake).empty());
  EXPECT_EQ(fake.log_of(REQ_PCM_OPEN).size(), 1u);
}

TEST(Open, YmfWithoutRearInstanceRefusesRearChannels) {
  for (int32_t channels : {4, 5, 6}) {
    FakeStreams fake(config_with(
        card_of("YMF740", ymf_controls(), {instance("PCM", 2), instance("Spdif", 2)})));
    velgor_pcm* pcm = nullptr;
    EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, channels, 2, &pcm), ERR_BAD_CARD) << channels;
    EXPECT_EQ(pcm, nullptr);
    EXPECT_TRUE(fake.log_of(REQ_PCM_OPEN).empty());
    EXPECT_TRUE(writes(fake).empty());
  }
  // Three channels need no rear stream.
  FakeStreams fake(config_with(card_of("YMF740", ymf_controls(), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 3, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_EQ(fake.log_of(REQ_PCM_OPEN).size(), 1u);
}

TEST(Open, CmiPicksTheFirstWideEnoughInstanceAndSetsFourChannelMode) {
  for (int32_t direction : {0, 1}) {
    FakeStreams fake(config_with(card_of(
        "CMI8738", cmi_controls(), {instance("Mono", 1), instance("Front", 2), instance("Multi", 4)})));
    // Capture has two channels on every instance: the first one serves.
    velgor_pcm* raw = nullptr;
    ASSERT_EQ(velgor_pcm_open(0, direction, 7, 0, 48000, 2, 2, &raw), 0);
    PcmHandle pcm(raw);
    const auto opens = fake.log_of(REQ_PCM_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].block().device, direction == 0 ? 1 : 0);
    EXPECT_EQ(values("Four Channel Mode", 0, 1), std::vector<int32_t>{1});
  }
}

TEST(Open, NoInstanceWithEnoughChannels) {
  FakeStreams fake(config_with(card_of("Whatever", {}, {instance("PCM", 2), instance("B", 6)})));
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 8, 2, &pcm), ERR_BAD_CARD);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_TRUE(fake.log_of(REQ_PCM_OPEN).empty());
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &pcm), 0);
  EXPECT_EQ(fake.log_of(REQ_PCM_OPEN).at(0).block().device, 1);
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
}

TEST(Open, BadArguments) {
  FakeStreams fake(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  struct Case {
    int32_t card, direction, rate, channels;
    int32_t want;
  };
  const Case cases[] = {
      {0, 0, 48000, 0, ERR_BAD_ARGUMENT},  {0, 0, 48000, -2, ERR_BAD_ARGUMENT},
      {0, 0, 48000, 9, ERR_BAD_ARGUMENT},  {0, 0, 48000, 1000, ERR_BAD_ARGUMENT},
      {0, 2, 48000, 2, ERR_BAD_ARGUMENT},  {0, -1, 48000, 2, ERR_BAD_ARGUMENT},
      {0, 0, 0, 2, ERR_BAD_ARGUMENT},      {0, 0, -44100, 2, ERR_BAD_ARGUMENT},
      {1, 0, 48000, 2, ERR_BAD_CARD},      {-1, 0, 48000, 2, ERR_BAD_CARD},
  };
  for (const Case& c : cases) {
    velgor_pcm* pcm = reinterpret_cast<velgor_pcm*>(&fake);
    EXPECT_EQ(velgor_pcm_open(c.card, c.direction, 0, 0, c.rate, c.channels, 2, &pcm), c.want)
        << c.card << " " << c.direction << " " << c.rate << " " << c.channels;
    EXPECT_EQ(pcm, nullptr);
  }
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_TRUE(fake.log_of(REQ_PCM_OPEN).empty());
}

TEST(Handle, NullHandleGivesBadStreamEverywhere) {
  FakeStreams fake(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  snd_pcm_status status{};
  char buffer[16] = {};
  EXPECT_EQ(velgor_pcm_prepare(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_start(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_drop(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_pause(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_resume(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_status(nullptr, &status), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_state(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_wait(nullptr, 10), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_close(nullptr), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_write(nullptr, buffer, 4), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_read(nullptr, buffer, 4), ERR_BAD_STREAM);
  EXPECT_TRUE(fake.log().empty());
}

TEST(Handle, ControlOperationsWalkEveryStreamAndStopAtAFailure) {
  FakeStreams fake(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &raw), 0);
  PcmHandle pcm(raw);
  const auto ids = fake.stream_ids();
  ASSERT_EQ(velgor_pcm_prepare(raw), 0);
  for (int32_t id : ids) EXPECT_EQ(fake.stream(id).state, SND_PCM_STATE_PREPARED);

  // The rear start fails: the center/LFE stream is not started and the rear's
  // result comes back.
  fake.override_next({REQ_PCM_START, ids[1], 1, false, -5, std::nullopt});
  EXPECT_EQ(velgor_pcm_start(raw), -5);
  const auto starts = fake.log_of(REQ_PCM_START);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].block().target, ids[0]);
  EXPECT_EQ(starts[1].block().target, ids[1]);
  EXPECT_EQ(fake.stream(ids[2]).state, SND_PCM_STATE_PREPARED);

  EXPECT_EQ(velgor_pcm_start(raw), -77);  // the front is running already
  EXPECT_EQ(velgor_pcm_prepare(raw), 0);
  EXPECT_EQ(velgor_pcm_start(raw), 0);
  EXPECT_EQ(velgor_pcm_pause(raw), 0);
  for (int32_t id : ids) EXPECT_EQ(fake.stream(id).state, SND_PCM_STATE_PAUSED);
  EXPECT_EQ(velgor_pcm_state(raw), SND_PCM_STATE_PAUSED);
  EXPECT_EQ(velgor_pcm_resume(raw), 0);
  EXPECT_EQ(velgor_pcm_state(raw), SND_PCM_STATE_RUNNING);
  EXPECT_EQ(velgor_pcm_drop(raw), 0);
  for (int32_t id : ids) EXPECT_EQ(fake.stream(id).state, SND_PCM_STATE_SETUP);
  // Status asks the front stream only.
  fake.clear_log();
  snd_pcm_status status{};
  EXPECT_EQ(velgor_pcm_status(raw, &status), 0);
  EXPECT_EQ(status.state, SND_PCM_STATE_SETUP);
  ASSERT_EQ(fake.log_of(REQ_PCM_STATUS).size(), 1u);
  EXPECT_EQ(fake.log_of(REQ_PCM_STATUS)[0].block().target, ids[0]);
  EXPECT_EQ(velgor_pcm_status(raw, nullptr), ERR_BAD_STREAM);
}

TEST(Handle, StateWhenTheStatusCannotBeRead) {
  FakeStreams fake(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);
  fake.override_next({REQ_PCM_STATUS, -1, 1, false, -22, std::nullopt});
  EXPECT_EQ(velgor_pcm_state(raw), ERR_BAD_STREAM);
  fake.override_next({REQ_PCM_STATUS, -1, 1, true, 0, std::nullopt});
  EXPECT_EQ(velgor_pcm_state(raw), ERR_BAD_STREAM);
  snd_pcm_status status{};
  fake.override_next({REQ_PCM_STATUS, -1, 1, true, 0, std::nullopt});
  EXPECT_EQ(velgor_pcm_status(raw, &status), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_pcm_state(raw), SND_PCM_STATE_SETUP);
}

TEST(Handle, WaitRaisesPriorityOnlyForTheWaitAndPutsItBack) {
  FakeStreams fake(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);

  int policy = 0;
  sched_param before{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &before), 0);
  // Whether this process may raise itself decides what the wait can do.
  sched_param top{};
  top.sched_priority = sched_get_priority_max(SCHED_RR);
  const bool may_raise = pthread_setschedparam(pthread_self(), SCHED_RR, &top) == 0;
  if (may_raise) pthread_setschedparam(pthread_self(), policy, &before);

  fake.clear_log();
  EXPECT_EQ(velgor_pcm_wait(raw, 250), 0);
  const auto waits = fake.log_of(REQ_PCM_WAIT);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0].block().value, 250);
  if (may_raise) {
    EXPECT_EQ(waits[0].policy, SCHED_RR);
    EXPECT_EQ(waits[0].priority, top.sched_priority);
  } else {
    EXPECT_EQ(waits[0].policy, policy);
  }
  int after_policy = -1;
  sched_param after{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &after_policy, &after), 0);
  EXPECT_EQ(after_policy, policy);
  EXPECT_EQ(after.sched_priority, before.sched_priority);
  // A failed wait puts the priority back too.
  fake.override_next({REQ_PCM_WAIT, -1, 1, true, 0, std::nullopt});
  EXPECT_EQ(velgor_pcm_wait(raw, 5), ERR_REQUEST_FAILED);
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &after_policy, &after), 0);
  EXPECT_EQ(after_policy, policy);
}

TEST(Close, FailedCloseRequestKeepsTheRecordUntilClosedAgain) {
  FakeStreams fake(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &pcm), 0);
  const auto ids = fake.stream_ids();
  // Rear and front close requests fail in transport.
  fake.override_next({REQ_PCM_CLOSE, ids[1], 1, true, 0, std::nullopt});
  fake.override_next({REQ_PCM_CLOSE, ids[0], 1, true, 0, std::nullopt});
  EXPECT_EQ(velgor_pcm_close(pcm), ERR_REQUEST_FAILED);
  // Every handle is closed all the same (the driver closes the streams with
  // them), and a second close releases the record without a request.
  EXPECT_EQ(fake.inner().opens(), fake.inner().closes());
  fake.clear_log();
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  EXPECT_TRUE(fake.log().empty());
}

TEST(Close, CloseAllPcmsSendsTheArgument) {
  FakeStreams fake(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  EXPECT_EQ(velgor_close_all_pcms(7), 0);
  const auto sent = fake.log_of(REQ_CLOSE_ALL_PCMS);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].word(), 7);
  EXPECT_EQ(fake.inner().opens(), fake.inner().closes());
  fake.kill();
  EXPECT_EQ(velgor_close_all_pcms(0), ERR_REQUEST_FAILED);
}

}  // namespace
}  // namespace velgor::testing

namespace velgor::testing {
namespace {

TEST(Open, RefusedLibraryOpensNothing) {
  driver::Config config = config_with(card_of("Generic", {}, {instance("PCM", 2)}));
  config.driver_version = 110;
  FakeStreams fake(config);
  ASSERT_NE(fake.inner().startup_result(), 0);
  fake.clear_log();
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm), ERR_REQUEST_FAILED);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_EQ(velgor_close_all_pcms(0), ERR_REQUEST_FAILED);
  EXPECT_TRUE(fake.log().empty());
}

}  // namespace
}  // namespace velgor::testing
