// The driver core through InProcessHost: control requests, value checks,
// mixer waits, faults, the request log and malformed frames.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "core/core.h"
#include "core/host.h"
#include "frames.h"

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using test::block;
using test::frame;
using test::Reply;
using test::word_frame;

// Drives a driver core inside the test process: raw request frames go in through a host object,
// and the parsed replies, the request log and the connection counts are checked. The fixture owns
// the host and one lasting connection; helpers that act as a given client open a short-lived
// connection of their own. Its clock is manual, so a wait runs out only when a test advances the
// time, and blocking waits sit on a background thread while the test thread writes a value or
// moves the clock. Card 0 is the small card built here, and the expected numbers throughout come
// from its JSON.
Card small_card() {
  return parse_card_json(R"({
    "driver": "YMF744", "name": "Small", "controls": [
      {"name": "Master Playback Switch", "type": "boolean", "count": 2, "value": [1, 0]},
      {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 5, "max": 31, "value": [20, 21]},
      {"name": "Capture Source", "type": "enumerated", "count": 1, "items": ["Mic", "CD", "Video", "Line"], "value": [1]},
      {"name": "Big", "type": "integer64", "count": 1, "min": 0, "max": 5000000000, "value": [7]},
      {"name": "Stepped", "index": 1, "type": "integer", "count": 1, "min": 0, "max": 100, "step": 10, "value": [50]},
      {"name": "Raw", "type": "bytes", "count": 4, "value": [1, 2, 3, 4]}
    ],
    "pcms": [{"name": "Front", "playback": {"max_channels": 2, "rates": [48000]}},
             {"name": "Rear", "playback": {"max_channels": 2, "rates": [48000]}}]
  })", "small.json");
}

// One-based positions in small_card's control array, so the volume is 2 and the raw bytes are 6.
// Inserting or reordering controls in the JSON shifts these and must be matched here.
enum Id : int32_t { kSwitch = 1, kVolume, kSource, kBig, kStepped, kRaw };

// Card 0 is the small card and the rest are default cards. The manual clock stands still until
// advance_clock is called, which lets timeouts be tested to the millisecond.
Config manual_config(int cards = 2) {
  Config c;
  for (int i = 0; i < cards; ++i) c.cards.push_back(i == 0 ? small_card() : default_card());
  c.clock = ClockMode::Manual;
  return c;
}

class CoreTest : public ::testing::Test {
 protected:
  explicit CoreTest(Config c = manual_config()) : host(std::move(c)) {}

  // Connection 0 stands for main_conn. A reply that does not parse, such as the empty one from a
  // closed connection, marks the test failed and yields a zeroed Reply so that the test can go on.
  Reply call(const std::vector<std::byte>& f, uint64_t conn = 0) {
    if (!conn) conn = main_conn;
    auto r = test::parse_reply(host.exchange(conn, f));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }
  // Opens a connection for the given client, asks once and closes it again. State that survives
  // from one such call to the next therefore belongs to the client number and not to the
  // connection.
  Reply call_fresh(const std::vector<std::byte>& f, uint64_t client = 1) {
    const uint64_t c = host.connect(client);
    Reply r = call(f, c);
    host.disconnect(c);
    return r;
  }

  // The key alone names the control, since the record sent is all zeros. The record that returns
  // carries the control's identifier, which put_one sends back unchanged with the new value.
  snd_ctl_elem_value get(int32_t card, int32_t numid) {
    snd_ctl_elem_value v{};
    const Reply r = call(frame(REQ_GET_CTL_VALUE, wire::control_key(card, numid), v));
    EXPECT_EQ(r.status(), 0);
    return r.record<snd_ctl_elem_value>();
  }
  // Returns the frame status, which is 0 or a general failure. The specific error of a refused
  // write shows only in the host's log.
  int32_t put(int32_t card, int32_t numid, const snd_ctl_elem_value& v, uint64_t client = 1) {
    return call_fresh(frame(REQ_PUT_CTL_VALUE, wire::control_key(card, numid), v), client).status();
  }
  // Sets value index `at` of a control to x, the rest as they are.
  int32_t put_one(int32_t numid, uint32_t at, int64_t x, uint64_t client = 1) {
    // Reads first, so one put_one leaves a get and then a put in the request log. Tests that count
    // log entries rely on that.
    snd_ctl_elem_value v = get(0, numid);
    // Only the 64-bit control uses the wide array. The others are narrowed to 32 bits, so a test
    // value for them must fit an int32_t.
    if (numid == kBig) v.value.integer64[at] = x;
    else v.value.integer[at] = int32_t(x);
    return put(0, numid, v, client);
  }
  // Connects on the calling thread, so the client is already known when this returns and a change
  // made before the wait request arrives is still pending for it. The future comes from
  // std::async, whose destructor blocks until the task ends, so a test has to end the wait by a
  // change, by the clock or by a fault before it leaves.
  std::future<Reply> wait_async(int32_t card, int32_t timeout, uint64_t client = 1) {
    const uint64_t c = host.connect(client);
    return std::async(std::launch::async, [this, c, card, timeout] {
      Reply r = call(frame(REQ_MIXER_WAIT, block(card, timeout), int32_t{0}), c);
      host.disconnect(c);
      return r;
    });
  }

  InProcessHost host;
  // Must stay declared after host: members are initialised in declaration order, and connect()
  // needs a constructed host.
  uint64_t main_conn = host.connect();
};

TEST_F(CoreTest, VersionCardsInstancesAndCounts) {
  // The literal holds three zeros and its terminator, which makes the four data bytes that the out
  // word is returned in.
  EXPECT_EQ(call(frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4)).word(), REQUIRED_DRIVER_VERSION);
  EXPECT_EQ(call(frame(REQ_GET_CARD_COUNT, nullptr, 0, "\0\0\0", 4)).word(), 2);
  EXPECT_EQ(call(word_frame(REQ_GET_PCM_INSTANCES, 0, 4)).word(), 2);
  EXPECT_EQ(call(word_frame(REQ_GET_CTL_COUNT, 0, 4)).word(), 6);
  EXPECT_EQ(call(word_frame(REQ_GET_CTL_COUNT, 1, 4)).word(), int32_t(default_card().controls.size()));
  // Cards 0 and 1 exist, so 2 is the first index past the end. The error comes back as a negative
  // out word, where a count would be zero or more.
  for (int32_t bad : {2, -1, 1 << 20}) {
    EXPECT_LT(call(word_frame(REQ_GET_CTL_COUNT, bad, 4)).word(), 0) << bad;
    EXPECT_LT(call(word_frame(REQ_GET_PCM_INSTANCES, bad, 4)).word(), 0) << bad;
  }
}

TEST_F(CoreTest, CardInfoAndUnknownCard) {
  const auto info = call(frame(REQ_GET_CARD_INFO, int32_t{0}, snd_ctl_card_info{})).record<snd_ctl_card_info>();
  EXPECT_STREQ(info.driver, "YMF744");
  EXPECT_STREQ(info.name, "Small");
  EXPECT_EQ(info.card, 0);
  const auto other = call(frame(REQ_GET_CARD_INFO, int32_t{1}, snd_ctl_card_info{})).record<snd_ctl_card_info>();
  EXPECT_EQ(other.card, 1);
  EXPECT_STREQ(other.driver, "Velgor Virtual");
  // An unknown card fails by frame status and returns no data at all, unlike the count requests,
  // which put their error in the out word.
  const Reply bad = call(frame(REQ_GET_CARD_INFO, int32_t{2}, snd_ctl_card_info{}));
  EXPECT_EQ(bad.status(), wire::kStatusGenFailure);
  EXPECT_TRUE(bad.data.empty());
}

// The number of entries is set by the size of the data area sent. The buffers are prefilled with a
// pattern, so an entry the core should have left alone still shows that pattern when it comes
// back.
TEST_F(CoreTest, CapsAndListFillWhatFitsAndNoMore) {
  struct Case {
    size_t room;
    size_t filled;
  };
  // The card has two PCMs: room for one cuts the list short, room for two fits exactly, and room
  // for three must leave the third entry as it was sent.
  for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 2}}) {
    std::vector<pcm_instance_caps> caps(c.room);
    std::memset(caps.data(), 0xAB, caps.size() * sizeof caps[0]);
    const int32_t card = 0;
    const Reply r = call(frame(REQ_GET_PCM_CAPS, &card, 4, caps.data(), uint32_t(caps.size() * sizeof caps[0])));
    // The reply is as long as the request's data area even when fewer entries were filled, which
    // is why the untouched tail can be inspected.
    ASSERT_EQ(r.data.size(), caps.size() * sizeof caps[0]);
    std::memcpy(caps.data(), r.data.data(), r.data.size());
    for (size_t i = 0; i < c.room; ++i) {
      if (i < c.filled) {
        EXPECT_EQ(caps[i].device, i);
        EXPECT_STREQ(caps[i].name, i == 0 ? "Front" : "Rear");
        EXPECT_EQ(caps[i].playback.max_channels, 2u);
        EXPECT_EQ(caps[i].playback.rate_min, 48000u);
        // The card JSON names no substream count, so 3 is a default and not something read from
        // it.
        EXPECT_EQ(caps[i].playback.substreams, 3u);
        EXPECT_EQ(caps[i].capture.max_channels, 0u);  // no capture direction
      } else {
        EXPECT_EQ(caps[i].device, 0xABABABABu) << "entry " << i << " written";
      }
    }
  }
  // Six controls exist: room for two truncates, six fits, and nine leaves the last three entries
  // with the fill pattern.
  for (const Case c : {Case{2, 2}, Case{6, 6}, Case{9, 6}}) {
    std::vector<snd_ctl_elem_id> ids(c.room);
    std::memset(ids.data(), 0xCD, ids.size() * sizeof ids[0]);
    const int32_t card = 0;
    // One snd_ctl_elem_id is 64 bytes, so room for nine sends 576 bytes.
    const Reply r = call(frame(REQ_GET_CTL_LIST, &card, 4, ids.data(), uint32_t(ids.size() * 64)));
    std::memcpy(ids.data(), r.data.data(), r.data.size());
    for (size_t i = 0; i < c.room; ++i) {
      if (i < c.filled) {
        EXPECT_EQ(ids[i].numid, i + 1);
      } else {
        EXPECT_EQ(ids[i].numid, 0xCDCDCDCDu);
      }
    }
    // The case with room for two has no entry 4. Stepped is the one control given a nonzero index,
    // so it shows that the index reaches the list.
    if (c.filled >= 5) {
      EXPECT_STREQ(ids[4].name, "Stepped");
      EXPECT_EQ(ids[4].index, 1u);
    }
  }
}

TEST_F(CoreTest, ElementInfoOfEveryKind) {
  // The enumerated item number is an input: it selects which item's name the reply carries. It
  // stays 0 for the other kinds.
  const auto info = [&](int32_t numid, uint32_t item = 0) {
    snd_ctl_elem_info in{};
    in.value.enumerated.item = item;
    const Reply r = call(frame(REQ_GET_CTL_INFO, numid, in));
    EXPECT_EQ(r.status(), 0);
    return r.record<snd_ctl_elem_info>();
  };
  auto vol = info(kVolume);
  EXPECT_EQ(vol.type, SND_CTL_ELEM_TYPE_INTEGER);
  EXPECT_EQ(vol.count, 2u);
  EXPECT_EQ(vol.value.integer.min, 5);
  EXPECT_EQ(vol.value.integer.max, 31);
  EXPECT_EQ(vol.id.numid, uint32_t(kVolume));
  EXPECT_STREQ(vol.id.name, "Master Playback Volume");
  auto sw = info(kSwitch);
  EXPECT_EQ(sw.type, SND_CTL_ELEM_TYPE_BOOLEAN);
  // The JSON gives a boolean no range, yet its maximum is reported as 1.
  EXPECT_EQ(sw.value.integer.max, 1);
  // Items count from zero, so item 2 of Mic, CD, Video, Line is Video.
  auto src = info(kSource, 2);
  EXPECT_EQ(src.type, SND_CTL_ELEM_TYPE_ENUMERATED);
  EXPECT_EQ(src.value.enumerated.items, 4u);
  EXPECT_STREQ(src.value.enumerated.name, "Video");
  EXPECT_STREQ(info(kSource, 99).value.enumerated.name, "Line");  // past the end: the last
  auto big = info(kBig);
  EXPECT_EQ(big.type, SND_CTL_ELEM_TYPE_INTEGER64);
  EXPECT_EQ(big.value.integer64.max, 5000000000);
  EXPECT_EQ(info(kRaw).type, SND_CTL_ELEM_TYPE_BYTES);
  EXPECT_EQ(info(kStepped).value.integer.step, 10);
}

TEST_F(CoreTest, UnknownControlKeysAreRefused) {
  // For card 0 the key equals the control number, so key 0 asks for control 0, and numbering
  // starts at 1. Control 7 is one past the six that exist, and card 2 is one past the two cards.
  for (uint32_t key : {0u, wire::control_key(0, 7), wire::control_key(0, wire::kMaxControlId),
                       wire::control_key(2, 1), ~0u}) {
    for (uint32_t code : {REQ_GET_CTL_INFO, REQ_GET_CTL_VALUE, REQ_PUT_CTL_VALUE}) {
      // The info request takes a different record from the two value requests. A record of the
      // wrong size would close the connection instead of giving the status checked here.
      const Reply r = code == REQ_GET_CTL_INFO ? call(frame(code, key, snd_ctl_elem_info{}))
                                               : call(frame(code, key, snd_ctl_elem_value{}));
      EXPECT_EQ(r.status(), wire::kStatusGenFailure) << code << " key " << key;
    }
  }
  // Card 1, identifier 5 is the default card's CD switch.
  EXPECT_STREQ(get(1, 5).id.name, "CD Playback Switch");
}

TEST_F(CoreTest, ValuesReadBack) {
  auto v = get(0, kVolume);
  EXPECT_EQ(v.value.integer[0], 20);
  EXPECT_EQ(v.value.integer[1], 21);
  EXPECT_EQ(get(0, kBig).value.integer64[0], 7);
  EXPECT_EQ(get(0, kRaw).value.bytes[3], 4);
  // The value needs more than 32 bits, so a truncation on the way in or out would show in the read
  // back.
  EXPECT_EQ(put_one(kBig, 0, 4'999'999'999), 0);
  EXPECT_EQ(get(0, kBig).value.integer64[0], 4'999'999'999);
}

// One write of a single value: index `at` of control `numid` is set to `value` while its other
// values stay. The text in `what` also becomes the test's name, so it has to be unique.
struct WriteCase {
  const char* what;
  int32_t numid;
  uint32_t at;
  int64_t value;
  bool accepted;
};

class ValueChecks : public CoreTest, public ::testing::WithParamInterface<WriteCase> {};

// Reads the control before and after the write. A refused write must leave the whole record
// identical, including the values that were not touched.
TEST_P(ValueChecks, RefusedWritesChangeNothing) {
  const WriteCase& wc = GetParam();
  const auto before = get(0, wc.numid);
  const int32_t status = put_one(wc.numid, wc.at, wc.value);
  const auto after = get(0, wc.numid);
  if (wc.accepted) {
    EXPECT_EQ(status, 0) << wc.what;
    if (wc.numid == kBig) EXPECT_EQ(after.value.integer64[wc.at], wc.value);
    else EXPECT_EQ(after.value.integer[wc.at], wc.value);
  } else {
    EXPECT_EQ(status, wire::kStatusGenFailure) << wc.what;
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << wc.what;
    const auto log = host.log();
    // Searches from the newest entry backwards, because the read into `after` was logged after the
    // put.
    const auto put_entry = std::find_if(log.rbegin(), log.rend(), [](const LoggedRequest& e) {
      return e.code == REQ_PUT_CTL_VALUE;
    });
    ASSERT_NE(put_entry, log.rend());
    // The frame status is the same general failure for any refused write; the log entry tells that
    // it was an invalid value.
    EXPECT_EQ(put_entry->result, VELGOR_EINVAL) << wc.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ValueChecks,
    ::testing::Values(WriteCase{"volume in range", kVolume, 1, 31, true},
                      WriteCase{"volume at min", kVolume, 0, 5, true},
                      WriteCase{"volume below min", kVolume, 0, 4, false},
                      WriteCase{"volume above max, other value fine", kVolume, 1, 32, false},
                      WriteCase{"switch 2", kSwitch, 0, 2, false},
                      WriteCase{"switch -1", kSwitch, 1, -1, false},
                      WriteCase{"switch on", kSwitch, 1, 1, true},
                      WriteCase{"enum last item", kSource, 0, 3, true},
                      WriteCase{"enum past items", kSource, 0, 4, false},
                      WriteCase{"enum negative", kSource, 0, -1, false},
                      WriteCase{"int64 max", kBig, 0, 5'000'000'000, true},
                      WriteCase{"int64 above max", kBig, 0, 5'000'000'001, false},
                      WriteCase{"int64 negative", kBig, 0, -1, false},
                      WriteCase{"off step", kStepped, 0, 55, false},
                      WriteCase{"on step", kStepped, 0, 70, true}),
    [](const auto& p) {
      // GoogleTest names may hold only letters, digits and underscores, so other characters are
      // replaced: "switch -1" becomes switch__1. Labels that differ only in punctuation would
      // collide.
      std::string n = p.param.what;
      for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(CoreTest, WriteNamingAnotherControlIsRefused) {
  auto v = get(0, kVolume);  // a volume record...
  v.value.integer[0] = 1;
  EXPECT_EQ(put(0, kSwitch, v), wire::kStatusGenFailure);  // ...sent to the switch's key
  auto named = get(0, kSwitch);
  // With the number cleared, only the name points to another control. The values are the switch's
  // own current ones, so the refusal cannot come from a range check.
  named.id.numid = 0;
  std::strcpy(named.id.name, "Capture Source");
  EXPECT_EQ(put(0, kSwitch, named), wire::kStatusGenFailure);
  // Still the initial 0, so neither refused write changed the second value.
  EXPECT_EQ(get(0, kSwitch).value.integer[1], 0);
  // A bare record (no identifier) is taken for the key's control.
  snd_ctl_elem_value bare{};
  bare.value.integer[0] = 0;
  bare.value.integer[1] = 1;
  EXPECT_EQ(put(0, kSwitch, bare), 0);
  EXPECT_EQ(get(0, kSwitch).value.integer[1], 1);
}

// The timeout is in milliseconds of the manual clock, while the wait_for calls use real time to
// see whether the reply has come.
TEST_F(CoreTest, QuietWaitTimesOutOnTheClock) {
  auto w = wait_async(0, 10);
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);  // manual clock: no time passed
  // One millisecond short of the timeout of 10, so the wait must go on.
  host.advance_clock(9ms);
  EXPECT_EQ(w.wait_for(20ms), std::future_status::timeout);
  // Brings the total to exactly 10 ms, which is enough: the wait ends on reaching its timeout, not
  // after passing it.
  host.advance_clock(1ms);
  ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  const Reply r = w.get();
  EXPECT_EQ(r.word(), VELGOR_ETIMEDOUT);
  // The outcome is returned twice, in the out word and in the result field of the request block.
  EXPECT_EQ(r.result(), VELGOR_ETIMEDOUT);
  // Timeout 0 looks and returns.
  EXPECT_EQ(call(frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0})).word(), VELGOR_ETIMEDOUT);
  // Card 5 does not exist, so the answer is an error at once and the 10 ms never have to pass.
  EXPECT_LT(call(frame(REQ_MIXER_WAIT, block(5, 10), int32_t{0})).word(), 0);
}

// The three waits use different clients, because a pending change is reported once per client and
// two waits of one client could compete for it.
TEST_F(CoreTest, ChangeEndsEveryWaitOfThatCardOnly) {
  auto w0 = wait_async(0, 100000, 1);
  auto w1 = wait_async(0, 100000, 2);
  auto other_card = wait_async(1, 100000, 3);
  EXPECT_EQ(w0.wait_for(50ms), std::future_status::timeout);
  ASSERT_EQ(put_one(kVolume, 0, 30, 4), 0);
  ASSERT_EQ(w0.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(w1.wait_for(20s), std::future_status::ready);
  EXPECT_GE(w0.get().word(), 0);
  EXPECT_GE(w1.get().word(), 0);
  EXPECT_EQ(other_card.wait_for(50ms), std::future_status::timeout);
  // Exactly the 100000 ms timeout of the wait on card 1. It has to be ended, or its future would
  // block the test.
  host.advance_clock(100s);
  EXPECT_EQ(other_card.get().word(), VELGOR_ETIMEDOUT);
}

TEST_F(CoreTest, ChangeBetweenWaitsIsReportedAtOnceOncePerClient) {
  call_fresh(frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4), 7);  // client 7 is known from here
  ASSERT_EQ(put_one(kVolume, 0, 6, 1), 0);  // client 1 changes; client 7 is not waiting
  // Timeout 0 turns the wait into a poll: zero or more means a change was pending, and the timeout
  // error means none was. Each poll uses a new connection, so what is pending must be kept by
  // client.
  const auto wait_now = [&](uint64_t client) {
    return call_fresh(frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0}), client).word();
  };
  EXPECT_GE(wait_now(7), 0);    // reported at once, though it came between waits
  EXPECT_EQ(wait_now(7), VELGOR_ETIMEDOUT);  // and only once
  EXPECT_GE(wait_now(1), 0);    // the writer is told of its own change too
  EXPECT_EQ(wait_now(1), VELGOR_ETIMEDOUT);
  // A process first seen after the change has nothing pending.
  EXPECT_EQ(wait_now(8), VELGOR_ETIMEDOUT);
}

TEST_F(CoreTest, ManyUnseenChangesStillReadAsAChangeIn16Bits) {
  call_fresh(frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4), 7);
  // The mixer program takes the wait's result as a signed 16-bit number;
  // 40000 changes must not come out below -62, as a failure would.
  for (int i = 0; i < 40000; ++i) ASSERT_EQ(put_one(kVolume, 0, i % 2 ? 5 : 6, 1), 0);
  const int32_t r = call_fresh(frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0}), 7).word();
  // The reported number stops at the largest signed 16-bit value. Taken as 16 bits, 40000 would
  // read as -25536.
  EXPECT_EQ(r, 32767);
  EXPECT_GE(static_cast<int16_t>(r), 0);
}

TEST_F(CoreTest, WritingTheSameValueIsNoChange) {
  const auto wait_now = [&] { return call_fresh(frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0})).word(); };
  // Uses up anything pending for client 1, so the next poll reflects only the write in between.
  wait_now();
  const auto v = get(0, kVolume);
  EXPECT_EQ(put(0, kVolume, v), 0);
  EXPECT_EQ(wait_now(), VELGOR_ETIMEDOUT);
  // A wait already parked must sleep through an unchanged write as well. The later change of the
  // second value from 21 to 30 shows that it could still be woken.
  auto w = wait_async(0, 100000);
  EXPECT_EQ(put(0, kVolume, v, 2), 0);
  EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(put_one(kVolume, 1, 30, 2), 0);
  ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  EXPECT_GE(w.get().word(), 0);
}

TEST_F(CoreTest, BlockedWaiterBlocksNoOther) {
  auto w = wait_async(0, -1);  // waits until a change, however long
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  // These reads use main_conn while the wait holds its own connection, so a core that stalled on
  // the waiter would hang here.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get(0, kVolume).value.integer[1], 21);
  EXPECT_EQ(call_fresh(frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4), 9).word(), REQUIRED_DRIVER_VERSION);
  EXPECT_EQ(w.wait_for(10ms), std::future_status::timeout);
  // The second switch value starts at 0, so this is a real change. Without it the endless wait
  // would never finish.
  put_one(kSwitch, 1, 1, 9);
  ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  EXPECT_GE(w.get().word(), 0);
}

TEST_F(CoreTest, DisconnectEndsAParkedWait) {
  // The test needs the connection number to close it during the exchange, so it does not use
  // wait_async, which keeps the number to itself.
  const uint64_t c = host.connect();
  auto w = std::async(std::launch::async, [&] {
    return host.exchange(c, frame(REQ_MIXER_WAIT, block(0, -1), int32_t{0}));
  });
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  host.disconnect(c);
  ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
  // An empty result means that the connection ended without a reply. After that only main_conn is
  // still open.
  EXPECT_TRUE(w.get().empty());
  EXPECT_EQ(host.open_connections(), 1);
}

// Nothing advances this clock. Only a lower bound on the elapsed time is checked, since a loaded
// machine may answer late.
TEST(RealClockHost, WaitsTimeOutOnTheirOwn) {
  Config c = manual_config(1);
  c.clock = ClockMode::Real;
  InProcessHost host(std::move(c));
  const uint64_t conn = host.connect();
  const auto start = std::chrono::steady_clock::now();
  const auto r = test::parse_reply(host.exchange(conn, frame(REQ_MIXER_WAIT, block(0, 10), int32_t{0})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->word(), VELGOR_ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
}

TEST(CoreClients, ProcessesWithoutConnectionsAreForgotten) {
  Config c = manual_config(1);
  std::vector<std::byte> sent;
  Core core(std::move(c), [&](uint64_t, std::span<const std::byte> f) { sent.assign(f.begin(), f.end()); });
  // Ten clients connect and leave at once. Together with client 99, which stays connected, that
  // makes the 11 expected below.
  for (uint64_t client = 10; client < 20; ++client) core.close_connection(core.open_connection(client));
  const uint64_t kept = core.open_connection(99);
  EXPECT_EQ(core.known_clients(), 11u);
  // A client without connections is still known after 59,000,000 units of advance and forgotten by
  // 61,000,000, so the limit lies between the two.
  core.advance(59'000'000);
  EXPECT_EQ(core.known_clients(), 11u);
  core.advance(2'000'000);
  EXPECT_EQ(core.known_clients(), 1u);  // the one still connected stays
  core.close_connection(kept);
  EXPECT_EQ(core.open_connections(), 0);
}

// A Result fault answers with the given number in place of the real one, and a Transport fault
// fails the frame itself. Each fault is set for one request code and leaves other codes alone.
TEST_F(CoreTest, FaultsFailTheTransportOrAnswerTheGivenResult) {
  host.set_fault(REQ_GET_VERSION, Fault{FaultKind::Result, 110});
  EXPECT_EQ(call(frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4)).word(), 110);
  host.set_fault(REQ_GET_CARD_COUNT, Fault{FaultKind::Transport, 0});
  const Reply t = call(frame(REQ_GET_CARD_COUNT, nullptr, 0, "\0\0\0", 4));
  EXPECT_EQ(t.status(), wire::kStatusGenFailure);
  EXPECT_TRUE(t.param.empty());
  EXPECT_TRUE(t.data.empty());
  // The real count is 6, so this shows that a fault result of 0 is a result like any other and
  // does not mean that no fault is set.
  host.set_fault(REQ_GET_CTL_COUNT, Fault{FaultKind::Result, 0});
  EXPECT_EQ(call(word_frame(REQ_GET_CTL_COUNT, 0, 4)).word(), 0);
  // The wait answers at once with the result, without waiting.
  host.set_fault(REQ_MIXER_WAIT, Fault{FaultKind::Result, -EIO});
  // Timeout -1 would wait without end, and the call runs on the test thread, so the test would
  // hang if the fault did not answer at once.
  const Reply w = call(frame(REQ_MIXER_WAIT, block(0, -1), int32_t{0}));
  EXPECT_EQ(w.word(), -EIO);
  EXPECT_EQ(w.result(), -EIO);
  // A faulted write does not write.
  host.set_fault(REQ_PUT_CTL_VALUE, Fault{FaultKind::Result, 0});
  // The fault's result of 0 reports success, yet the volume must still read its initial 20
  // afterwards.
  put_one(kVolume, 0, 30);
  EXPECT_EQ(get(0, kVolume).value.integer[0], 20);
  EXPECT_EQ(call(word_frame(REQ_GET_PCM_INSTANCES, 0, 4)).word(), 2);  // others unaffected
}

TEST_F(CoreTest, LogHoldsEveryRequestWithItsResult) {
  host.clear_log();
  call(word_frame(REQ_GET_CTL_COUNT, 0, 4));
  // 99 is above the volume's maximum of 31. This logs two entries, the read and the refused put,
  // which with the count and the wait gives the four expected.
  put_one(kVolume, 0, 99);  // refused
  auto w = wait_async(0, 5);
  EXPECT_EQ(w.wait_for(30ms), std::future_status::timeout);
  host.advance_clock(5ms);
  // Takes the reply before the log is read, so the wait has finished and its entry can be checked
  // with its result.
  w.get();
  const auto log = host.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].code, uint32_t(REQ_GET_CTL_COUNT));
  EXPECT_EQ(log[0].result, 6);
  EXPECT_EQ(log[0].data_size, 4u);
  EXPECT_EQ(log[1].code, uint32_t(REQ_GET_CTL_VALUE));
  EXPECT_EQ(log[2].code, uint32_t(REQ_PUT_CTL_VALUE));
  EXPECT_EQ(log[2].result, VELGOR_EINVAL);
  EXPECT_EQ(log[2].status, wire::kStatusGenFailure);
  int32_t key = 0;
  std::memcpy(&key, log[2].param.data(), 4);
  EXPECT_EQ(key, kVolume);
  EXPECT_EQ(log[3].code, uint32_t(REQ_MIXER_WAIT));
  EXPECT_EQ(log[3].result, VELGOR_ETIMEDOUT);
  request_block b;
  std::memcpy(&b, log[3].param.data(), sizeof b);
  // The block's value field carries the timeout, here the 5 given to wait_async.
  EXPECT_EQ(b.value, 5);
  EXPECT_EQ(b.result, 0);  // as received
}

TEST_F(CoreTest, MalformedFramesCloseOnlyTheirConnection) {
  const auto good = frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4);
  auto bad_magic = good;
  bad_magic[0] = std::byte{0};
  auto oversized = word_frame(REQ_GET_CTL_LIST, 0, 0);
  {
    // Rewrites the header to announce 64 * 70000 = 4,480,000 data bytes, none of which follow.
    wire::FrameHeader h{wire::kRequestMagic, REQ_GET_CTL_LIST, 4, 64u * 70000u};
    std::memcpy(oversized.data(), &h, sizeof h);
  }
  const std::vector<std::vector<std::byte>> bad = {
      bad_magic,
      oversized,
      frame(REQ_GET_VERSION, nullptr, 0, "\0\0", 3),               // data size off
      frame(REQ_GET_CTL_INFO, int32_t{1}, snd_ctl_elem_value{}),   // record of the wrong size
      std::vector<std::byte>(good.begin(), good.begin() + 10),     // torn header
      std::vector<std::byte>(good.begin(), good.end() - 1)};       // torn payload
  // Each bad frame gets its own connection, because it is expected to cost that connection. The
  // good frame sent next must also go unanswered, which proves the close.
  for (size_t i = 0; i < bad.size(); ++i) {
    const uint64_t c = host.connect();
    EXPECT_TRUE(host.exchange(c, bad[i]).empty()) << i;
    EXPECT_TRUE(host.exchange(c, good).empty()) << i << ": connection still open";
  }
  EXPECT_EQ(host.open_connections(), 1);
  EXPECT_EQ(call(good).word(), REQUIRED_DRIVER_VERSION);
  // An unknown code is answered, and the connection stays.
  const Reply r = call(word_frame(77, 0, 4));
  EXPECT_EQ(r.status(), wire::kStatusBadCommand);
  EXPECT_EQ(call(good).word(), REQUIRED_DRIVER_VERSION);
}

}  // namespace
}  // namespace velgor::driver
