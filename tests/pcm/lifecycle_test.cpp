// Opening and closing streams on each chip family, the routing each sets,
// control operations, status, the wait and its priority raise, and bad input.
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "pcm_fixture.h"

namespace velgor::testing {
namespace {

// (name, control index) of every control a request 84 wrote, in order.
std::vector<std::pair<std::string, uint32_t>> writes(const Driver& d) {
  // The library's own mixer list of card 0 gives the names: each logged put request carries a key,
  // numid_of_key takes the numid out of it, and the map turns that into name and index. One logged
  // request gives one entry, so a control with several values appears once per value written.
  std::vector<std::pair<std::string, uint32_t>> out;
  const int32_t n = velgor_mixer_get_ctls_number(0);
  const snd_ctl_elem_id* list = velgor_mixer_get_ctl_list(0);
  std::map<uint32_t, std::pair<std::string, uint32_t>> by_id;
  for (int32_t i = 0; i < n; ++i) by_id[list[i].numid] = {list[i].name, list[i].index};
  for (const auto& l : d.sent(REQ_PUT_CTL_VALUE)) {
    // Operator[] adds an empty pair for a numid that is not in the list, so a write to an unknown
    // control still counts and shows up with an empty name.
    out.push_back(by_id[wire::numid_of_key(uint32_t(l.param_word()))]);
  }
  return out;
}

// Reads value slots 0 to count - 1 of one control back through the library on card 0. The name
// alone is not enough, as the per-stream controls share one name and differ by control_index.
std::vector<int32_t> values(const char* name, uint32_t control_index, int count) {
  std::vector<int32_t> out;
  for (int j = 0; j < count; ++j) {
    out.push_back(velgor_mixer_get_value_by_name(0, name, j, int32_t(control_index)));
  }
  return out;
}

// Builds a table of `count` zeros and fills in the listed (position, value) pairs. Positions are
// not checked against `count`, so every one must be below it; a position given twice keeps the
// last value.
std::vector<int32_t> sparse(int count, std::initializer_list<std::pair<int, int32_t>> entries) {
  std::vector<int32_t> v(size_t(count), 0);
  for (auto [i, value] : entries) v[size_t(i)] = value;
  return v;
}

// Both tables read as three groups of four, and the same position in each belongs together: a
// volume of 255 at position 5 or 9 would open the send routed there. Here the open positions are
// 0, 1, 4 and 9, with routings 0, 1, 0 and 1.
const std::vector<int32_t> kEmuFrontVolume = {255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0};
const std::vector<int32_t> kEmuFrontRouting = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};

// Two instances are configured so that the device argument, 1, can be told apart from a default of
// 0. Format 2 is SND_PCM_FORMAT_S16_LE, as in the other opens here that pass a bare 2.
TEST(Open, SixChannelsOnEmu10k1) {
  Driver d(config_with(
      card_of("EMU10K1", emu_controls(12, 20), {instance("PCM", 2), instance("PCM 2", 2)})));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 1, 0, 48000, 6, 2, &pcm), 0);
  ASSERT_NE(pcm, nullptr);

  // Three two-channel driver streams, all on the instance given.
  const auto opens = d.sent(REQ_PCM_OPEN);
  ASSERT_EQ(opens.size(), 3u);
  for (const auto& o : opens) {
    EXPECT_EQ(block_of(o).device, 1);
    EXPECT_EQ(block_of(o).value, 0);
  }
  // The caller's six channels never reach the driver as one layout: each of the three streams is
  // set up as plain stereo.
  for (const auto& hw : d.sent(REQ_PCM_HW_PARAMS)) {
    EXPECT_EQ(hw_value(hw_of(hw), SND_PCM_HW_PARAM_CHANNELS), 2u);
  }
  // The handle is the front stream itself and owns the other two. Only the front carries the
  // caller's channel count; an attached stream keeps 0 there, which is checked below on the rear
  // one.
  ASSERT_NE(pcm->rear_stream, nullptr);
  ASSERT_NE(pcm->center_lfe_stream, nullptr);
  EXPECT_EQ(pcm->requested_channels, 6);
  EXPECT_EQ(pcm->chip_family, VELGOR_FAMILY_EMU10K1);
  EXPECT_EQ(pcm->rear_stream->requested_channels, 0);

  // The routing: every stream on the front tables first, then the rear and
  // center/LFE ones, and nothing else.
  const auto w = writes(d);
  std::set<std::string> allowed = {"EMU10K1 PCM Send Volume", "EMU10K1 PCM Send Routing",
                                   "Wave Surround Playback Volume", "Wave Center Playback Volume",
                                   "Wave LFE Playback Volume", "Headphone Center Playback Switch",
                                   "Headphone LFE Playback Switch"};
  // The first 72 writes are 3 streams x (12 volumes + 12 routings). The rear part is 2 surround
  // volumes + 24 table values = 26, and the center/LFE part is 4 single settings + 24 table values
  // = 28.
  ASSERT_EQ(w.size(), 72u + 26u + 28u);
  for (const auto& [name, index] : w) EXPECT_TRUE(allowed.count(name)) << name;
  // Volume and routing alternate value by value rather than table by table, so the second write is
  // already a routing.
  EXPECT_EQ(w[0], std::make_pair(std::string("EMU10K1 PCM Send Volume"), 0u));
  EXPECT_EQ(w[1], std::make_pair(std::string("EMU10K1 PCM Send Routing"), 0u));
  EXPECT_EQ(w[72], std::make_pair(std::string("Wave Surround Playback Volume"), 0u));
  // The center/LFE part starts at 72 + 26 = 98, so entry 100 is its third setting. The headphone
  // switches are the ones at control index 1, which is why the index is compared as well as the
  // name.
  EXPECT_EQ(w[100], std::make_pair(std::string("Headphone Center Playback Switch"), 1u));

  EXPECT_EQ(values("EMU10K1 PCM Send Volume", 0, 12), kEmuFrontVolume);
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 0, 12), kEmuFrontRouting);
  // The rear stream opens positions 6, 7, 10 and 11, and its routing has 2 and 3 at just those
  // places. The center/LFE stream does the same at 4, 5, 8 and 9 with routings 6 and 7. Changing
  // one table without the other would send sound to the wrong place.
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
  // Master is not among the allowed settings, so it must still hold the 20 that was given to
  // emu_controls above.
  EXPECT_EQ(values("Master Playback Volume", 0, 2), (std::vector<int32_t>{20, 20}));

  // The write paces itself: the wait returns at once, without a request.
  d.clear();
  EXPECT_EQ(velgor_pcm_wait(pcm, 1000), 0);
  EXPECT_TRUE(d.sent().empty());

  // Closing: center/LFE first, front last, every handle closed.
  const std::vector<int32_t> ids = {int32_t(pcm->stream_id), int32_t(pcm->rear_stream->stream_id),
                                    int32_t(pcm->center_lfe_stream->stream_id)};
  // The stream ids had to be copied out before this call, because closing the front also releases
  // the attached records they are read from.
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  const auto closes = d.sent(REQ_PCM_CLOSE);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0].param_word(), ids[2]);
  EXPECT_EQ(closes[1].param_word(), ids[1]);
  EXPECT_EQ(closes[2].param_word(), ids[0]);
  for (const auto& c : d.answered(REQ_PCM_CLOSE)) EXPECT_EQ(c.status, 0);
  // Counting handles as well as close requests matters: a stream could be closed in the driver
  // while the library still held the connection it was opened on.
  EXPECT_EQ(d.opens(), d.closes());
  EXPECT_EQ(d.host().open_connections(), 0);
}

// One row of the table below: `streams` is the number of driver streams the open must create,
// `settings` the number of control values it must write.
struct RoutingCase {
  const char* chip;
  uint32_t sends;
  int32_t direction;
  int32_t channels;
  size_t streams;
  size_t settings;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in a
// failure message; without it the struct would be printed as raw bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) {
  *os << c.chip << (c.direction ? " capture " : " playback ") << c.channels << " channels";
}

// Needs no members: each case builds its own Driver, so no control value or open stream carries
// over from one row to the next.
class Routing : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, SettingsPerFamilyAndLayout) {
  const RoutingCase& c = GetParam();
  Driver d(config_with(card_of(c.chip, emu_controls(c.sends), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, c.direction, 0, 0, 48000, c.channels, 2, &raw), 0);
  // Declared after the Driver on purpose: locals are destroyed in reverse order, so the stream is
  // closed while the driver is still there. The other tests that use PcmHandle rely on the same
  // order.
  PcmHandle pcm(raw);
  EXPECT_EQ(d.sent(REQ_PCM_OPEN).size(), c.streams);
  EXPECT_EQ(writes(d).size(), c.settings);
}

// The base part covers the tables of all three streams however many are opened: 3 x 24 = 72, or 3
// x 48 = 144 with 24 sends. On Audigy2 the rear adds only its 24 volumes, and center/LFE adds 24
// volumes + 24 routings = 48. Three channels stay on one stream; six on capture open three streams
// but write nothing.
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
  Driver d(config_with(card_of("Audigy2", emu_controls(24), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &raw), 0);
  PcmHandle pcm(raw);
  // With 24 sends the tables fall into three groups of eight, so the left routing 8 repeats at 0,
  // 8 and 16 and the right routing 9 at 1, 9 and 17. Volume is open at 0, 1, 8 and 17.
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
  // Closing the six-channel handle gives back all three of its streams, which is what lets the
  // same open succeed on the next line.
  pcm.reset();
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &two), 0);
  PcmHandle second(two);
  // Index 2 held the center/LFE routings 6 and 7 a moment ago. The stereo open uses a single
  // stream, yet it must reset this table too, or a later stream would inherit the old routing.
  EXPECT_EQ(values("EMU10K1 PCM Send Routing", 2, 24), front_routing);
}

TEST(Open, RoutingFailureKeepsTheHandleAndReportsTheSetting) {
  // No per-stream controls for the third stream: the routing stops at the
  // first setting that has no control (-10002).
  auto controls = emu_controls(12);
  // Only the controls at index 2 go, so the tables for streams 0 and 1 can still be written in
  // full.
  std::erase_if(controls, [](const driver::Control& c) { return c.index == 2; });
  Driver d(config_with(card_of("EMU10K1", controls, {instance("PCM", 2)})));
  velgor_pcm* pcm = nullptr;
  // An error code does not always mean there is no handle. Here the stream is open and only its
  // routing failed, so the caller gets both the error and a handle that it has to close.
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm), ERR_BAD_ARGUMENT);
  ASSERT_NE(pcm, nullptr);
  // Two complete streams of 24 settings were written, 2 x 24 = 48. The first setting of the third
  // stream finds no control, sends no request and ends the routing.
  EXPECT_EQ(writes(d).size(), 48u);
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  EXPECT_EQ(d.opens(), d.closes());
}

TEST(Open, AttachedStreamFailureLeavesTheFrontForTheCaller) {
  driver::PcmInstance p = instance("PCM", 2);
  // One substream is enough for the front and leaves none for the rear, so the second driver open
  // is the one refused.
  p.playback.substreams = 1;
  Driver d(config_with(card_of("EMU10K1", emu_controls(12), {p})));
  velgor_pcm* pcm = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 4, 2, &pcm), ERR_STREAM_REFUSED);
  ASSERT_NE(pcm, nullptr);
  EXPECT_EQ(pcm->rear_stream, nullptr);
  // The front keeps the requested count of 4 even though its rear stream is missing, so this field
  // does not tell how many streams are attached.
  EXPECT_EQ(pcm->requested_channels, 4);
  // Routing starts only after the needed streams are open, so a failed rear open leaves the mixer
  // as it was.
  EXPECT_TRUE(writes(d).empty());
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
  EXPECT_EQ(d.sent(REQ_PCM_CLOSE).size(), 1u);
}

TEST(Open, FourChannelsOnYmf744UseTheRearInstance) {
  Driver d(config_with(card_of(
      "YMF744", ymf_controls(), {instance("YMF744 PCM", 2), instance("YMF744 Rear PCM", 2)})));
  velgor_pcm* raw = nullptr;
  // Device 5 does not exist on this card. The open still succeeds because this family ignores the
  // argument: the front goes to instance 0 and the rear to the instance with "Rear" in its name.
  ASSERT_EQ(velgor_pcm_open(0, 0, 5, 0, 48000, 4, 2, &raw), 0);
  PcmHandle pcm(raw);
  const auto opens = d.sent(REQ_PCM_OPEN);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(block_of(opens[0]).device, 0);
  EXPECT_EQ(block_of(opens[1]).device, 1);
  const auto w = writes(d);
  // Five writes: one for the shared switch, two for the surround switch and two for the surround
  // volume. The shared switch has to come first.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].first, "Shared Rear/Line-In Switch");
  EXPECT_EQ(values("Surround Playback Switch", 0, 2), (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(values("Surround Playback Volume", 0, 2), (std::vector<int32_t>{31, 31}));
}

TEST(Open, YmfSetUpGoesOnPastRefusedSettings) {
  auto controls = ymf_controls();
  // Depends on ymf_controls listing the shared switch first; if that order changed, this would
  // remove a different control and the count below would no longer fit.
  controls.erase(controls.begin());  // no "Shared Rear/Line-In Switch"
  Driver d(config_with(
      card_of("YMF754", controls, {instance("PCM", 2), instance("Rear", 2)})));
  velgor_pcm* raw = nullptr;
  // This is a capture open, and the settings are still written, unlike on the EMU10K1 family. A
  // missing control also does not stop the rest or fail the open: 5 - 1 = 4 writes remain and the
  // result is 0.
  ASSERT_EQ(velgor_pcm_open(0, 1, 0, 0, 48000, 4, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_EQ(writes(d).size(), 4u);
  EXPECT_EQ(values("Surround Playback Volume", 0, 2), (std::vector<int32_t>{31, 31}));
}

TEST(Open, YmfTwoChannelsSetNothing) {
  // The card has no rear instance at all, which is fine here because two channels never look for
  // one.
  Driver d(config_with(card_of("YMF724", ymf_controls(), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_TRUE(writes(d).empty());
  EXPECT_EQ(d.sent(REQ_PCM_OPEN).size(), 1u);
}

TEST(Open, YmfWithoutRearInstanceRefusesRearChannels) {
  for (int32_t channels : {4, 5, 6}) {
    Driver d(config_with(
        card_of("YMF740", ymf_controls(), {instance("PCM", 2), instance("Spdif", 2)})));
    // The second instance, "Spdif", is as wide as a rear one would be, so this shows that the
    // choice goes by name and not by position or width.
    velgor_pcm* pcm = nullptr;
    EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, channels, 2, &pcm), ERR_BAD_CARD) << channels;
    // The rear instance is looked up before anything is opened. That is why this failure gives no
    // handle to close, unlike a rear stream that the driver refuses.
    EXPECT_EQ(pcm, nullptr);
    EXPECT_TRUE(d.sent(REQ_PCM_OPEN).empty());
    EXPECT_TRUE(writes(d).empty());
  }
  // Three channels need no rear stream.
  Driver d(config_with(card_of("YMF740", ymf_controls(), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 3, 2, &raw), 0);
  PcmHandle pcm(raw);
  EXPECT_EQ(d.sent(REQ_PCM_OPEN).size(), 1u);
}

TEST(Open, CmiPicksTheFirstWideEnoughInstanceAndSetsFourChannelMode) {
  for (int32_t direction : {0, 1}) {
    Driver d(config_with(card_of(
        "CMI8738", cmi_controls(), {instance("Mono", 1), instance("Front", 2), instance("Multi", 4)})));
    // Capture has two channels on every instance: the first one serves.
    velgor_pcm* raw = nullptr;
    ASSERT_EQ(velgor_pcm_open(0, direction, 7, 0, 48000, 2, 2, &raw), 0);
    PcmHandle pcm(raw);
    const auto opens = d.sent(REQ_PCM_OPEN);
    ASSERT_EQ(opens.size(), 1u);
    // Playback of two channels skips "Mono" and stops at index 1, although "Multi" is wider. The
    // device argument 7 plays no part in either direction.
    EXPECT_EQ(block_of(opens[0]).device, direction == 0 ? 1 : 0);
    // The mode is set even for a two-channel open and for capture, so it depends on the family and
    // not on the layout.
    EXPECT_EQ(values("Four Channel Mode", 0, 1), std::vector<int32_t>{1});
  }
}

// Wider than six channels: the stereo-stream families spread the caller's
// frames over a front and a rear stream, the others take an instance wide
// enough, up to the most channels a device has.
TEST(Open, WideLayoutsPerFamily) {
  // Room for a few periods of the widest frames.
  const auto roomy = [](std::string name, uint32_t channels) {
    driver::PcmInstance p = instance(std::move(name), channels);
    // Both limits are in bytes, so wide frames use them up quickly: a 16-channel frame of 16-bit
    // samples takes 32 bytes against 4 for stereo. The period limit is raised along with the
    // buffer so that it does not become the tighter one.
    p.playback.buffer_bytes_max = p.playback.period_bytes_max = 1u << 20;
    return p;
  };
  const std::vector<driver::PcmInstance> wide = {instance("PCM", 2), roomy("Wide", 16),
                                                 roomy("Widest", VELGOR_MAX_CHANNELS)};
  // `want` is the result of the open. `instances` is empty for refused layouts, which also checks
  // that no stream was opened on the way to the refusal.
  struct Case {
    const char* what;
    driver::Card card;
    int32_t channels;
    int32_t want;
    std::vector<int32_t> instances;  // of the streams opened, front first
  };
  // Two errors are kept apart: more than VELGOR_MAX_CHANNELS is a bad argument on any card, while
  // 9 channels on a stereo-only card is a bad card. Sixteen channels must take index 1 and not the
  // wider index 2, as the first fit wins.
  const Case cases[] = {
      {"EMU10K1, 7", card_of("EMU10K1", emu_controls(12), wide), 7, 0, {0, 0}},
      {"EMU10K1, 12", card_of("EMU10K1", emu_controls(12), wide), 12, 0, {0, 0}},
      {"Audigy2, the most", card_of("Audigy2", emu_controls(24), wide), VELGOR_MAX_CHANNELS, 0,
       {0, 0}},
      {"YMF744, 9", card_of("YMF744", ymf_controls(), {instance("PCM", 2), instance("Rear PCM", 2)}),
       9, 0, {0, 1}},
      {"YMF724, 3", card_of("YMF724", ymf_controls(), {instance("PCM", 2)}), 3, 0, {0}},
      {"other family, 16", card_of("Whatever", {}, wide), 16, 0, {1}},
      {"other family, the most", card_of("Whatever", {}, wide), VELGOR_MAX_CHANNELS, 0, {2}},
      {"other family, 9 on 2", card_of("Whatever", {}, {instance("PCM", 2)}), 9, ERR_BAD_CARD,
       {}},
      {"EMU10K1, one too many", card_of("EMU10K1", emu_controls(12), wide),
       VELGOR_MAX_CHANNELS + 1, ERR_BAD_ARGUMENT, {}},
      {"other family, one too many", card_of("Whatever", {}, wide), VELGOR_MAX_CHANNELS + 1,
       ERR_BAD_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    Driver d(config_with(c.card));
    velgor_pcm* raw = nullptr;
    EXPECT_EQ(velgor_pcm_open(0, SND_PCM_STREAM_PLAYBACK, 0, 0, 48000, c.channels,
                              SND_PCM_FORMAT_S16_LE, &raw),
              c.want)
        << c.what;
    PcmHandle pcm(raw);
    // For these cases the handle exists exactly when the open succeeded, so the checks after the
    // `continue` may use raw freely.
    EXPECT_EQ(raw != nullptr, c.want == 0) << c.what;
    std::vector<int32_t> opened;
    for (const auto& o : d.sent(REQ_PCM_OPEN)) opened.push_back(block_of(o).device);
    EXPECT_EQ(opened, c.instances) << c.what;
    if (!raw) continue;
    EXPECT_EQ(raw->requested_channels, c.channels) << c.what;
    // Six channels is the only layout with a center/LFE stream; wider ones are spread over front
    // and rear alone.
    EXPECT_EQ(raw->center_lfe_stream, nullptr) << c.what;
    // A stereo stream of the spread, or the whole frame on one stream.
    EXPECT_EQ(raw->channels, c.instances.size() > 1 || c.channels == 3 ? 2 : c.channels) << c.what;
  }
}

TEST(Open, NoInstanceWithEnoughChannels) {
  Driver d(config_with(card_of("Whatever", {}, {instance("PCM", 2), instance("B", 6)})));
  velgor_pcm* pcm = nullptr;
  // Neither 2 nor 6 channels can hold 8, and this family has no way to spread a frame over several
  // streams, so the open is refused. Six then fits index 1 exactly.
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 8, 2, &pcm), ERR_BAD_CARD);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_TRUE(d.sent(REQ_PCM_OPEN).empty());
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &pcm), 0);
  EXPECT_EQ(block_of(d.sent(REQ_PCM_OPEN).at(0)).device, 1);
  EXPECT_EQ(velgor_pcm_close(pcm), 0);
}

// The instance a program is told the open uses is the one the open uses, on
// every family's way of choosing it.
TEST(Open, OpenInstanceNamesTheInstanceTheOpenUses) {
  const std::vector<driver::PcmInstance> three = {instance("Mono", 1), instance("Front", 2),
                                                  instance("Multi", 4)};
  // `want` is either an instance index, which is 0 or more, or a negative error code; the loop
  // tells them apart by sign.
  struct Case {
    const char* what;
    driver::Card card;
    int32_t direction, device, channels, want;
  };
  const Case cases[] = {
      {"EMU10K1 takes the caller's instance",
       card_of("EMU10K1", emu_controls(12), three), SND_PCM_STREAM_CAPTURE, 2, 2, 2},
      {"Audigy2 takes the caller's instance",
       card_of("Audigy2", emu_controls(24), three), SND_PCM_STREAM_PLAYBACK, 1, 2, 1},
      {"YMF front is instance 0 whatever the device",
       card_of("YMF744", ymf_controls(), {instance("PCM", 2), instance("Rear PCM", 2)}),
       SND_PCM_STREAM_PLAYBACK, 1, 4, 0},
      {"YMF without a rear instance has no four channels",
       card_of("YMF744", ymf_controls(), {instance("PCM", 2)}), SND_PCM_STREAM_PLAYBACK, 0, 4,
       ERR_BAD_CARD},
      {"CMI playback: the first wide enough", card_of("CMI8738", cmi_controls(), three),
       SND_PCM_STREAM_PLAYBACK, 7, 3, 2},
      {"CMI capture: two channels everywhere", card_of("CMI8738", cmi_controls(), three),
       SND_PCM_STREAM_CAPTURE, 7, 2, 0},
      {"unknown family: the first wide enough", card_of("Whatever", {}, three),
       SND_PCM_STREAM_PLAYBACK, 0, 2, 1},
      {"unknown family: none wide enough", card_of("Whatever", {}, three),
       SND_PCM_STREAM_PLAYBACK, 0, 6, ERR_BAD_CARD},
  };
  for (const Case& c : cases) {
    Driver d(config_with(c.card));
    // Runs before the real open on a fresh Driver, so the check after it proves that the question
    // alone opens no stream.
    EXPECT_EQ(velgor_pcm_open_instance(0, c.direction, c.device, c.channels), c.want) << c.what;
    EXPECT_TRUE(d.sent(REQ_PCM_OPEN).empty()) << c.what << ": nothing is opened";
    velgor_pcm* raw = nullptr;
    const int32_t opened = velgor_pcm_open(0, c.direction, c.device, 0, 48000, c.channels,
                                           SND_PCM_FORMAT_S16_LE, &raw);
    PcmHandle pcm(raw);
    if (c.want < 0) {
      // The query and the open must refuse with the same code, so that a caller can rely on the
      // query's error.
      EXPECT_EQ(opened, c.want) << c.what;
      continue;
    }
    const auto opens = d.sent(REQ_PCM_OPEN);
    ASSERT_FALSE(opens.empty()) << c.what;
    // The first request is the front stream. A rear stream may sit on another instance, as on
    // YMF744 with four channels, and is not what the query reports.
    EXPECT_EQ(block_of(opens[0]).device, c.want) << c.what;
  }
}

TEST(Open, OpenInstanceRefusesWhatTheOpenRefuses) {
  Driver d(config_with(card_of("Whatever", {}, {instance("PCM", 2)})));
  // Direction 2 is neither playback nor capture. The three bad-argument cases are followed by card
  // 1, which is refused as a bad card because only card 0 is configured.
  EXPECT_EQ(velgor_pcm_open_instance(0, 2, 0, 2), ERR_BAD_ARGUMENT);
  EXPECT_EQ(velgor_pcm_open_instance(0, SND_PCM_STREAM_PLAYBACK, 0, 0), ERR_BAD_ARGUMENT);
  EXPECT_EQ(velgor_pcm_open_instance(0, SND_PCM_STREAM_PLAYBACK, 0, VELGOR_MAX_CHANNELS + 1),
            ERR_BAD_ARGUMENT);
  EXPECT_EQ(velgor_pcm_open_instance(1, SND_PCM_STREAM_PLAYBACK, 0, 2), ERR_BAD_CARD);
}

TEST(Open, BadArguments) {
  Driver d(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  // Each row has one bad value, so the expected code can only come from that value.
  struct Case {
    int32_t card, direction, rate, channels;
    int32_t want;
  };
  const Case cases[] = {
      {0, 0, 48000, 0, ERR_BAD_ARGUMENT},  {0, 0, 48000, -2, ERR_BAD_ARGUMENT},
      {0, 0, 48000, VELGOR_MAX_CHANNELS + 1, ERR_BAD_ARGUMENT},
      {0, 0, 48000, 1000, ERR_BAD_ARGUMENT},
      {0, 2, 48000, 2, ERR_BAD_ARGUMENT},  {0, -1, 48000, 2, ERR_BAD_ARGUMENT},
      {0, 0, 0, 2, ERR_BAD_ARGUMENT},      {0, 0, -44100, 2, ERR_BAD_ARGUMENT},
      {1, 0, 48000, 2, ERR_BAD_CARD},      {-1, 0, 48000, 2, ERR_BAD_CARD},
  };
  for (const Case& c : cases) {
    // Starts as a non-null pointer on purpose. If the open returned early without touching its
    // output, the null check below would catch it, and a caller that closes after a failure would
    // be handed a wild pointer.
    velgor_pcm* pcm = reinterpret_cast<velgor_pcm*>(&d);
    EXPECT_EQ(velgor_pcm_open(c.card, c.direction, 0, 0, c.rate, c.channels, 2, &pcm), c.want)
        << c.card << " " << c.direction << " " << c.rate << " " << c.channels;
    EXPECT_EQ(pcm, nullptr);
  }
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, nullptr), ERR_BAD_ARGUMENT);
  EXPECT_TRUE(d.sent(REQ_PCM_OPEN).empty());
}

TEST(Handle, NullHandleGivesBadStreamEverywhere) {
  // A working driver is present, so the empty log at the end shows that each call turned the null
  // handle away before sending a request.
  Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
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
  EXPECT_EQ(velgor_pcm_close(nullptr), 0);  // as free(NULL)
  EXPECT_EQ(velgor_pcm_write(nullptr, buffer, 4), ERR_BAD_STREAM);
  EXPECT_EQ(velgor_pcm_read(nullptr, buffer, 4), ERR_BAD_STREAM);
  EXPECT_TRUE(d.sent().empty());
}

// The driver's state of each of the handle's streams: front, rear, center/LFE.
std::vector<int32_t> states(velgor_pcm* pcm) {
  // An attached stream is a velgor_pcm of its own, and asking it answers for that stream alone.
  // Each entry costs a status request, so tests that count those must clear the log after calling
  // this.
  std::vector<int32_t> out = {velgor_pcm_state(pcm)};
  if (pcm->rear_stream) out.push_back(velgor_pcm_state(pcm->rear_stream));
  if (pcm->center_lfe_stream) out.push_back(velgor_pcm_state(pcm->center_lfe_stream));
  return out;
}

TEST(Handle, ControlOperationsWalkEveryStreamAndStopAtAFailure) {
  Driver d(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &raw), 0);
  PcmHandle pcm(raw);
  const int32_t front = int32_t(raw->stream_id), rear = int32_t(raw->rear_stream->stream_id);
  using S = std::vector<int32_t>;
  // The parentheses matter: S(3, x) is three copies of x, while S{3, x} would be a list of two
  // numbers.
  EXPECT_EQ(states(raw), S(3, SND_PCM_STATE_SETUP));
  ASSERT_EQ(velgor_pcm_prepare(raw), 0);
  EXPECT_EQ(states(raw), S(3, SND_PCM_STATE_PREPARED));

  // The rear start fails: the center/LFE stream is not started and the rear's
  // result comes back.
  d.host().set_fault(REQ_PCM_START, {.kind = driver::FaultKind::Result, .result = -EIO, .stream = rear, .times = 1});
  // The fault is tied to the rear stream's id and fires once, so the front start goes through and
  // a later start on the rear works again.
  d.clear();
  EXPECT_EQ(velgor_pcm_start(raw), -EIO);
  const auto starts = d.sent(REQ_PCM_START);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(block_of(starts[0]).target, front);
  EXPECT_EQ(block_of(starts[1]).target, rear);
  EXPECT_EQ(states(raw),
            (S{SND_PCM_STATE_RUNNING, SND_PCM_STATE_PREPARED, SND_PCM_STATE_PREPARED}));

  // The front is asked first and refuses, so the walk ends there and the other two stay prepared.
  // A half-started handle cannot be completed by starting it again.
  EXPECT_EQ(velgor_pcm_start(raw), VELGOR_EBADFD);  // the front is running already
  // Preparing brings all three streams back to the same state, which is what makes the next start
  // succeed on each of them.
  EXPECT_EQ(velgor_pcm_prepare(raw), 0);
  EXPECT_EQ(velgor_pcm_start(raw), 0);
  EXPECT_EQ(states(raw), S(3, SND_PCM_STATE_RUNNING));
  EXPECT_EQ(velgor_pcm_pause(raw), 0);
  EXPECT_EQ(states(raw), S(3, SND_PCM_STATE_PAUSED));
  EXPECT_EQ(velgor_pcm_resume(raw), 0);
  EXPECT_EQ(states(raw), S(3, SND_PCM_STATE_RUNNING));
  EXPECT_EQ(velgor_pcm_drop(raw), 0);
  EXPECT_EQ(states(raw), S(3, SND_PCM_STATE_SETUP));
  EXPECT_EQ(velgor_pcm_pause(raw), VELGOR_EBADFD);  // a stream that is set up does not pause
  // Status asks the front stream only.
  d.clear();
  snd_pcm_status status{};
  EXPECT_EQ(velgor_pcm_status(raw, &status), 0);
  EXPECT_EQ(status.state, SND_PCM_STATE_SETUP);
  ASSERT_EQ(d.sent(REQ_PCM_STATUS).size(), 1u);
  EXPECT_EQ(block_of(d.sent(REQ_PCM_STATUS)[0]).target, front);
  // A missing status buffer gives the same code as a missing handle.
  EXPECT_EQ(velgor_pcm_status(raw, nullptr), ERR_BAD_STREAM);
}

TEST(Handle, StateWhenTheStatusCannotBeRead) {
  Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);
  // Two ways to fail: `refused` is an answer from the driver with an error in it, `failed` is an
  // exchange that never completes. Both fire once, so each must be set again before the next call.
  const driver::Fault refused{.kind = driver::FaultKind::Result, .result = VELGOR_EINVAL, .times = 1};
  const driver::Fault failed{.kind = driver::FaultKind::Transport, .times = 1};
  d.host().set_fault(REQ_PCM_STATUS, refused);
  // velgor_pcm_state turns either failure into ERR_BAD_STREAM. Only velgor_pcm_status, below, lets
  // the caller see that the request itself failed.
  EXPECT_EQ(velgor_pcm_state(raw), ERR_BAD_STREAM);
  d.host().set_fault(REQ_PCM_STATUS, failed);
  EXPECT_EQ(velgor_pcm_state(raw), ERR_BAD_STREAM);
  snd_pcm_status status{};
  d.host().set_fault(REQ_PCM_STATUS, failed);
  EXPECT_EQ(velgor_pcm_status(raw, &status), ERR_REQUEST_FAILED);
  // With the faults used up the real state shows again: a failed status read changes nothing on
  // the stream.
  EXPECT_EQ(velgor_pcm_state(raw), SND_PCM_STATE_SETUP);
}

TEST(Handle, WaitEndsOnAvailMinAndRaisesPriorityOnlyForTheWait) {
  // With the manual clock the stream plays only when the test advances time, so the moment the
  // wait ends does not depend on how fast the machine runs.
  Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)}), driver::ClockMode::Manual));
  velgor_pcm* raw = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &raw), 0);
  PcmHandle pcm(raw);
  ASSERT_EQ(velgor_pcm_prepare(raw), 0);
  // A full buffer: the wait goes on until a period (avail_min, 768 frames)
  // has played.
  ASSERT_EQ(velgor_pcm_write(raw, std::vector<int16_t>(size_t(raw->buffer_bytes) / 2).data(),
                             raw->buffer_bytes),
            raw->buffer_bytes);

  int policy = 0;
  sched_param before{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &before), 0);
  // Whether this process may raise itself decides what the wait can do.
  sched_param top{};
  top.sched_priority = sched_get_priority_max(SCHED_RR);
  // Raising is tried for real because the right to do so depends on the process's limits. It is
  // undone at once, so the waiting thread and the later comparisons start from the old priority.
  const bool may_raise = pthread_setschedparam(pthread_self(), SCHED_RR, &top) == 0;
  if (may_raise) pthread_setschedparam(pthread_self(), policy, &before);

  d.clear();
  // `done` is atomic because it is read while the thread runs. `result` and the `after` values are
  // plain, and are read only after the join.
  std::atomic<bool> done{false};
  int32_t result = 1;
  int after_policy = -1;
  sched_param after{};
  std::thread waiter([&] {
    // The waiting thread starts out as this one is.
    pthread_setschedparam(pthread_self(), policy, &before);
    result = velgor_pcm_wait(raw, 250);
    pthread_getschedparam(pthread_self(), &after_policy, &after);
    done = true;
  });
  // The wait is on its way to the driver...
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The log entry is the sign that the thread has reached the driver. The 60-second limit keeps a
  // wait that never gets sent from hanging the test.
  while (d.sent(REQ_PCM_WAIT).empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int during_policy = -1;
  sched_param during{};
  ASSERT_EQ(pthread_getschedparam(waiter.native_handle(), &during_policy, &during), 0);
  // ... and the manual clock alone ends it: 10 ms is 480 frames, not enough.
  d.advance(std::chrono::milliseconds(10));
  // 10 ms at 48000 Hz frees 480 frames. The next 6 ms free 288 more, and 480 + 288 = 768 is
  // exactly avail_min, so the wait ends on the second step.
  EXPECT_FALSE(done);
  d.advance(std::chrono::milliseconds(6));
  waiter.join();
  // 16 ms is far below the 250 ms timeout, so this 0 comes from the free space and not from the
  // time running out.
  EXPECT_EQ(result, 0);

  const auto waits = d.sent(REQ_PCM_WAIT);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(block_of(waits[0]).value, 250);
  snd_pcm_status status{};
  ASSERT_EQ(velgor_pcm_status(raw, &status), 0);
  EXPECT_EQ(status.avail, 768u);
  if (may_raise) {
    EXPECT_EQ(during_policy, SCHED_RR);
    // While the wait is in the driver the thread runs at the highest SCHED_RR priority. Without
    // the right to raise, the wait must still work, only at the thread's own policy.
    EXPECT_EQ(during.sched_priority, top.sched_priority);
  } else {
    EXPECT_EQ(during_policy, policy);
  }
  EXPECT_EQ(after_policy, policy);
  EXPECT_EQ(after.sched_priority, before.sched_priority);
  // A failed wait puts the priority back too.
  d.host().set_fault(REQ_PCM_WAIT, {.kind = driver::FaultKind::Transport, .times = 1});
  EXPECT_EQ(velgor_pcm_wait(raw, 5), ERR_REQUEST_FAILED);
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &after_policy, &after), 0);
  EXPECT_EQ(after_policy, policy);
}

TEST(Close, FailedCloseRequestStillReleasesEverything) {
  Driver d(config_with(card_of("EMU10K1", emu_controls(12), {instance("PCM", 2)})));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 6, 2, &pcm), 0);
  // The center/LFE close goes through; the rear and front ones, the next
  // two, fail in transport.
  d.host().set_fault(REQ_PCM_CLOSE, {.kind = driver::FaultKind::Transport, .after = 1, .times = 2});
  // A failure does not cut the walk short: all three closes are sent, and the caller gets the
  // error at the end.
  EXPECT_EQ(velgor_pcm_close(pcm), ERR_REQUEST_FAILED);
  const auto closes = d.answered(REQ_PCM_CLOSE);
  ASSERT_EQ(closes.size(), 3u);
  EXPECT_EQ(closes[0].status, 0);
  EXPECT_NE(closes[1].status, 0);
  EXPECT_NE(closes[2].status, 0);
  // Every handle is closed all the same (the driver closes the streams with
  // them) and the records are gone: a caller that closes once leaks nothing
  // (the sanitizer build's leak check holds this).
  EXPECT_EQ(d.opens(), d.closes());
  EXPECT_EQ(d.host().open_connections(), 0);
}

TEST(Close, CloseAllPcmsSendsTheArgument) {
  Driver d(config_with(card_of("Generic", {}, {instance("PCM", 2)})));
  velgor_pcm* pcm = nullptr;
  ASSERT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm), 0);
  d.clear();
  EXPECT_EQ(velgor_close_all_pcms(7), 0);
  const auto sent = d.sent(REQ_CLOSE_ALL_PCMS);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].param_word(), 7);
  // The close-all request travelled on a handle of its own that is closed again already, so the
  // difference is one and not two.
  EXPECT_EQ(d.opens() - d.closes(), 1);  // the stream's own handle
  // The driver closed the process's stream; the record is the caller's to
  // close (it goes with the close), and its close request finds no stream.
  EXPECT_EQ(velgor_pcm_state(pcm), ERR_BAD_STREAM);
  // The error only says that the driver no longer knew the stream. The handle must not be used or
  // closed again after this, as its record is released all the same.
  EXPECT_EQ(velgor_pcm_close(pcm), ERR_REQUEST_FAILED);
  d.kill();
  // Once the driver is dead the exchange itself fails, which shows that this call passes transport
  // errors on to its caller.
  EXPECT_EQ(velgor_close_all_pcms(0), ERR_REQUEST_FAILED);
}

}  // namespace
}  // namespace velgor::testing

namespace velgor::testing {
namespace {

TEST(Open, RefusedLibraryOpensNothing) {
  driver::Config config = config_with(card_of("Generic", {}, {instance("PCM", 2)}));
  // Has to be set before the Driver is built, as the version is judged while the library starts
  // up; the non-zero startup result below confirms the refusal.
  config.driver_version = 110;
  Driver d(config);
  ASSERT_NE(d.transport().startup_result(), 0);
  // Removes the requests made during startup, so that the empty log at the end speaks only for the
  // calls below.
  d.clear();
  velgor_pcm* pcm = nullptr;
  // The refusal is remembered from startup: each entry point returns ERR_REQUEST_FAILED without
  // asking the driver again, even though card 0 and the arguments are valid.
  EXPECT_EQ(velgor_pcm_open(0, 0, 0, 0, 48000, 2, 2, &pcm), ERR_REQUEST_FAILED);
  EXPECT_EQ(pcm, nullptr);
  EXPECT_EQ(velgor_pcm_open_instance(0, 0, 0, 2), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_get_chip_family(0), ERR_REQUEST_FAILED);
  EXPECT_EQ(velgor_close_all_pcms(0), ERR_REQUEST_FAILED);
  EXPECT_TRUE(d.sent().empty());
}

}  // namespace
}  // namespace velgor::testing
