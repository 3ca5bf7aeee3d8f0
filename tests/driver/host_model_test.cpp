// The core serving a card whose state lives outside it, as a host card's
// does in its device: a model that stands in for the device records what
// reaches it, and a device stream that rounds and runs dry as real ones do.

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/card_model.h"
#include "core/device_stream.h"
#include "core/host.h"
#include "frames.h"

namespace velgor::driver {
namespace {

using test::block;
using test::frame;
using test::Reply;

// A device's controls: what the device holds, and every write that reached it.
class DeviceCard final : public CardModel {
 public:
  DeviceCard() {
    card_ = parse_card_json(R"({
      "driver": "PulseAudio plug", "name": "Server", "controls": [
        {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 65536, "value": [65536, 65536]},
        {"name": "Capture Source", "type": "enumerated", "count": 1, "items": ["Mic", "Line"], "value": [0]},
        {"name": "Wide", "type": "integer64", "count": 1, "min": -5000000000, "max": 5000000000, "value": [0]}
      ], "pcms": []})", "device");
    device_ = card_.controls;
  }
  const Card& card() const override { return card_; }
  int32_t refresh(size_t i) override {
    if (fail_) return fail_;
    if (card_.controls[i].value == device_[i].value) return 0;
    card_.controls[i].value = device_[i].value;
    return 1;
  }
  int32_t write(size_t i, const std::vector<int64_t>& values, const std::vector<uint8_t>&) override {
    writes.push_back(values);
    if (fail_) return fail_;
    device_[i].value = values;
    return refresh(i);
  }
  std::optional<std::string> check_gone() override {
    ++checks;
    return gone ? std::optional<std::string>("the server ended") : std::nullopt;
  }
  // Another program sets the device.
  void set_outside(size_t i, std::vector<int64_t> v) { device_[i].value = std::move(v); }
  void fail_with(int32_t e) { fail_ = e; }

  std::vector<std::vector<int64_t>> writes;
  bool gone = false;  // what looking again finds
  int checks = 0;

 private:
  Card card_;
  std::vector<Control> device_;
  int32_t fail_ = 0;
};

class HostModelTest : public ::testing::Test {
 protected:
  HostModelTest() : model(std::make_shared<DeviceCard>()), host(config(model)) {}
  static Config config(std::shared_ptr<CardModel> m) {
    Config c;
    c.models.push_back(std::move(m));
    c.clock = ClockMode::Manual;
    return c;
  }
  Reply call(const std::vector<std::byte>& f) {
    const uint64_t c = host.connect(1);
    auto r = test::parse_reply(host.exchange(c, f));
    host.disconnect(c);
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }
  snd_ctl_elem_value get(int32_t numid) { return call(frame(REQ_GET_CTL_VALUE, numid, snd_ctl_elem_value{})).record<snd_ctl_elem_value>(); }
  int32_t put(int32_t numid, std::initializer_list<int64_t> values, bool wide = false) {
    snd_ctl_elem_value v{};
    int k = 0;
    for (const int64_t x : values) {
      if (wide) v.value.integer64[k++] = x;
      else v.value.integer[k++] = int32_t(x);
    }
    return call(frame(REQ_PUT_CTL_VALUE, numid, v)).status();
  }
  int32_t wait_now() { return call(frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0})).word(); }

  std::shared_ptr<DeviceCard> model;
  InProcessHost host;
};

TEST_F(HostModelTest, RangesBeyondSixteenBitsAreServedAndChecked) {
  snd_ctl_elem_info in{};
  const auto info = call(frame(REQ_GET_CTL_INFO, 1, in)).record<snd_ctl_elem_info>();
  EXPECT_EQ(info.value.integer.min, 0);
  EXPECT_EQ(info.value.integer.max, 65536);
  EXPECT_EQ(info.count, 2u);
  EXPECT_EQ(get(1).value.integer[1], 65536);

  struct Case {
    int32_t numid;
    std::initializer_list<int64_t> values;
    bool wide;
    bool taken;
  };
  const Case cases[] = {
      {1, {65536, 0}, false, true},  {1, {65537, 0}, false, false}, {1, {0, -1}, false, false},
      {2, {1}, false, true},         {2, {2}, false, false},        {3, {-5000000000}, true, true},
      {3, {5000000001}, true, false},
  };
  for (const Case& c : cases) {
    const size_t before = model->writes.size();
    const int32_t status = put(c.numid, c.values, c.wide);
    SCOPED_TRACE(c.numid);
    if (c.taken) {
      EXPECT_EQ(status, 0);
      ASSERT_EQ(model->writes.size(), before + 1);
      EXPECT_EQ(model->writes.back(), std::vector<int64_t>(c.values));
    } else {
      EXPECT_NE(status, 0);                       // refused
      EXPECT_EQ(model->writes.size(), before);    // and the device never saw it
    }
  }
  EXPECT_EQ(get(1).value.integer[0], 65536);
  EXPECT_EQ(get(3).value.integer64[0], -5000000000);
}

TEST_F(HostModelTest, AValueMovedInTheDeviceIsAChangeOnceSeen) {
  EXPECT_EQ(wait_now(), VELGOR_ETIMEDOUT);
  model->set_outside(0, {1000, 2000});
  EXPECT_EQ(get(1).value.integer[1], 2000);  // read through: the new value
  EXPECT_EQ(wait_now(), 1);                       // and a change to report
  EXPECT_EQ(wait_now(), VELGOR_ETIMEDOUT);
  // Writing what the device already holds is no change.
  ASSERT_EQ(put(1, {1000, 2000}), 0);
  EXPECT_EQ(wait_now(), VELGOR_ETIMEDOUT);
}

TEST_F(HostModelTest, ADeviceThatFailsFailsTheRequestAndChangesNothing) {
  model->fail_with(-EIO);
  EXPECT_NE(put(1, {10, 10}), 0);
  EXPECT_NE(call(frame(REQ_GET_CTL_VALUE, 1, snd_ctl_elem_value{})).status(), 0);
  model->fail_with(0);
  EXPECT_EQ(get(1).value.integer[0], 65536);
  EXPECT_EQ(wait_now(), VELGOR_ETIMEDOUT);
}

// A failure such as a device that went away gives makes the card look
// again: lost when it is gone, served on when it failed for a moment.
// Other failures are the request's own.
struct LossCase {
  int32_t failure;
  bool gone;   // what looking again finds
  int checks;  // times it looks
  bool lost;
};
class CardLossTest : public HostModelTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(CardLossTest, AFailureAsOfAGoneDeviceLosesTheCardOnlyWhenItIsGone) {
  const LossCase c = GetParam();
  model->gone = c.gone;
  model->fail_with(c.failure);
  EXPECT_NE(put(1, {10, 10}), 0);
  EXPECT_EQ(model->checks, c.checks);
  model->fail_with(0);
  EXPECT_EQ(wait_now(), c.lost ? VELGOR_ENODEV : VELGOR_ETIMEDOUT);
  EXPECT_EQ(call(frame(REQ_GET_CTL_VALUE, 1, snd_ctl_elem_value{})).status() == 0, !c.lost);
}

INSTANTIATE_TEST_SUITE_P(Failures, CardLossTest,
                         ::testing::Values(LossCase{-EIO, false, 1, false}, LossCase{VELGOR_EBUSY, true, 0, false},
                                           LossCase{-ENOTCONN, true, 1, true}, LossCase{VELGOR_ENODEV, true, 1, true}),
                         [](const ::testing::TestParamInfo<LossCase>& p) {
                           return "errno" + std::to_string(-p.param.failure) + (p.param.gone ? "Gone" : "Still");
                         });

// A device that takes the period and buffer it likes, and plays or
// captures as far as the test moves it.
class PacedDevice final : public PcmDevice {
 public:
  int32_t configure(DeviceSetup& s) override {
    asked = s;
    s.period_frames = 4000;
    s.buffer_frames = 12000;
    return 0;
  }
  int32_t set_software(uint32_t avail_min, uint32_t start, uint32_t stop) override {
    sw = {avail_min, start, stop};
    return 0;
  }
  int32_t prepare() override { return ++prepares, queued = 0, st.state = SND_PCM_STATE_PREPARED, 0; }
  int32_t start() override { return st.state = SND_PCM_STATE_RUNNING, 0; }
  int32_t drop() override { return queued = 0, st.state = SND_PCM_STATE_SETUP, 0; }
  int32_t pause(bool on) override { return st.state = on ? SND_PCM_STATE_PAUSED : SND_PCM_STATE_RUNNING, 0; }
  int32_t status(DeviceStatus& out) override {
    ++statuses;
    out = st;
    out.avail = capture ? queued : 12000 - queued;
    out.delay = int64_t(queued);
    return 0;
  }
  int64_t write(const std::byte* frames, uint64_t n) override {
    if (while_writing) while_writing();
    if (failure) return failure;
    n = std::min<uint64_t>(n, 12000 - queued);
    queued += n;
    written += n;
    writes.push_back(n);
    heard.insert(heard.end(), frames, frames + n * 4);
    return int64_t(n);
  }
  int64_t read(std::byte*, uint64_t n) override {
    ++reads;
    n = std::min<uint64_t>(n, queued);
    queued -= n;
    return int64_t(n);
  }
  void watch(DescriptorWatch&, std::function<void()> r) override { ready = std::move(r); }
  void arm(bool on) override { armed = on; }
  void finish(std::vector<std::byte> frames) override {
    played_out = frames.size() / 4;
    heard.insert(heard.end(), frames.begin(), frames.end());
    finished = true;
  }

  // The device plays (or captures) `n` frames, and its descriptor says so.
  void pass(uint64_t n) {
    queued = capture ? queued + n : queued - std::min(queued, n);
    if (ready) ready();
  }

  bool capture = false;
  DeviceSetup asked;
  std::array<uint32_t, 3> sw{};
  uint64_t queued = 0;   // frames in the device: to play, or captured
  uint64_t written = 0;  // frames the device was given
  std::vector<uint64_t> writes;  // frames of each write
  std::vector<std::byte> heard;  // what it was given, in order
  int64_t failure = 0;  // what writes give instead, when set
  bool armed = false;
  int prepares = 0;
  bool finished = false;    // handed its last frames at close
  uint64_t played_out = 0;  // how many
  std::function<void()> ready;
  std::function<void()> while_writing;  // runs inside each write
  DeviceStatus st{SND_PCM_STATE_OPEN, 0, 0, 0, 0, 0, 0};
  int statuses = 0;  // status calls
  int reads = 0;
};

snd_pcm_hw_params any_params() {
  snd_pcm_hw_params p{};
  for (auto& m : p.masks) std::memset(m.bits, 0xFF, sizeof m.bits);
  for (auto& i : p.intervals) i.max = 0xFFFFFFFFu;
  p.rmask = ~0u;
  return p;
}

void pin(snd_pcm_hw_params& p, int param, uint32_t v) {
  p.intervals[param - SND_PCM_HW_PARAM_FIRST_INTERVAL] = snd_interval{v, v, 0};
}

// A stream of 16-bit stereo at 48 kHz whose client asked for periods of
// 1024 frames and a buffer of 4096, on a PacedDevice.
class DeviceStreamTest : public ::testing::Test {
 protected:
  DeviceStreamTest() {
    caps.present = true;
    caps.rates = {48000};
    caps.buffer_bytes_max = 65536;
    caps.period_bytes_max = 65536;
  }
  void open(int32_t direction, uint32_t stop_threshold = 4096) {
    auto owned = std::make_unique<PacedDevice>();
    dev = owned.get();
    dev->capture = direction == 1;
    s = std::make_unique<DeviceStream>(std::move(owned), caps, direction);
    s->watch(watch, [this](int32_t) { ++moves; });
    snd_pcm_hw_params p = any_params();
    pin(p, SND_PCM_HW_PARAM_CHANNELS, 2);
    pin(p, SND_PCM_HW_PARAM_SAMPLE_BITS, 16);
    pin(p, SND_PCM_HW_PARAM_PERIOD_SIZE, 1024);
    pin(p, SND_PCM_HW_PARAM_BUFFER_SIZE, 4096);
    ASSERT_EQ(call(REQ_PCM_HW_PARAMS, &p, sizeof p), 0);
    record = p;
    snd_pcm_sw_params sw{};
    sw.avail_min = 1024;
    sw.start_threshold = 1;
    sw.stop_threshold = stop_threshold;
    ASSERT_EQ(call(REQ_PCM_SW_PARAMS, &sw, sizeof sw), 0);
    ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
  }
  int32_t call(uint32_t code, void* rec = nullptr, size_t size = 0, int32_t bytes = 0) {
    std::vector<std::byte> data(std::max<size_t>(size, size_t(bytes)));
    if (rec) std::memcpy(data.data(), rec, size);
    StreamRequest r{1, code, block(1, 0, 0, bytes), data, 0};
    parked = s->handle(r);
    if (rec) std::memcpy(rec, data.data(), size);
    return r.block.result;
  }
  int32_t write(uint32_t frames) { return call(REQ_PCM_WRITE, nullptr, 0, int32_t(frames * 4)); }
  // A request served from the ring on a thread of its own, as a stream
  // worker does: its result, or nothing when it needs the device side.
  // `feeds`: the answer left the device side to feed the device.
  std::optional<int32_t> from_ring(uint32_t code, const void* frames = nullptr, uint32_t count = 0,
                                   bool may_feed = true) {
    std::vector<std::byte> data(count * 4);
    if (frames) std::memcpy(data.data(), frames, data.size());
    StreamRequest r{1, code, block(1, code == REQ_PCM_WAIT ? 1000 : 0, 0, int32_t(count * 4)), data, 0};
    using enum DeviceStream::RingAnswer;
    DeviceStream::RingAnswer answer = kNeedsDevice;
    std::thread([&] { answer = s->serve_from_ring(r, may_feed); }).join();
    feeds = answer == kAnsweredFeedDevice;
    return answer != kNeedsDevice ? std::optional<int32_t>(r.block.result) : std::nullopt;
  }
  bool feeds = false;
  // A status served from the ring, as from_ring() does.
  std::optional<snd_pcm_status> status_from_ring() {
    std::vector<std::byte> data(sizeof(snd_pcm_status));
    StreamRequest r{1, REQ_PCM_STATUS, block(1), data, 0};
    DeviceStream::RingAnswer answer = DeviceStream::RingAnswer::kNeedsDevice;
    std::thread([&] { answer = s->serve_from_ring(r, true); }).join();
    if (answer == DeviceStream::RingAnswer::kNeedsDevice) return std::nullopt;
    EXPECT_EQ(r.block.result, 0);
    snd_pcm_status st;
    std::memcpy(&st, data.data(), sizeof st);
    return st;
  }
  int32_t read(uint32_t frames) { return call(REQ_PCM_READ, nullptr, 0, int32_t(frames * 4)); }
  snd_pcm_status status() {
    snd_pcm_status st{};
    EXPECT_EQ(call(REQ_PCM_STATUS, &st, sizeof st), 0);
    return st;
  }
  // A wait with a timeout: its answer now, or nothing when it parks.
  std::optional<int32_t> wait() {
    const int32_t r = [&] {
      std::vector<std::byte> data;
      StreamRequest req{1, REQ_PCM_WAIT, block(1, 1000), data, 0};
      parked = s->handle(req);
      return req.block.result;
    }();
    return parked ? std::nullopt : std::optional<int32_t>(r);
  }

  // Closes the stream as a host card's does: what it has yet to play goes
  // to the device's finish().
  void close_stream() {
    if (auto rest = s->close()) {
      closed = s->release_device();
      closed->finish(std::move(*rest));
    }
  }

  struct NoWatch final : DescriptorWatch {
    void watch(int, uint32_t, Ready) override {}
    void unwatch(int) override {}
  } watch;
  std::unique_ptr<PcmDevice> closed;  // the last closed stream's device, that `dev` may point to
  StreamCaps caps;
  PacedDevice* dev = nullptr;
  std::unique_ptr<DeviceStream> s;
  snd_pcm_hw_params record{};
  bool parked = false;
  int moves = 0;
};

TEST_F(DeviceStreamTest, TheClientKeepsItsBufferAndTheDeviceRunsWideOnItsOwn) {
  open(0);
  // The record is what the client asked for; the device was asked for a
  // tenth of a second a period, three of them, and took its own.
  const auto& period = record.intervals[SND_PCM_HW_PARAM_PERIOD_SIZE - 8];
  const auto& buffer = record.intervals[SND_PCM_HW_PARAM_BUFFER_SIZE - 8];
  EXPECT_EQ(period.min, 1024u);
  EXPECT_EQ(buffer.min, 4096u);
  EXPECT_EQ(dev->asked.period_frames, 4800u);
  EXPECT_EQ(dev->asked.buffer_frames, 14400u);
  // Woken a period of its own at a time, started and stopped by the stream.
  EXPECT_EQ(dev->sw, (std::array<uint32_t, 3>{4000, 0, 0}));
  ASSERT_EQ(call(REQ_PCM_PREPARE), 0);

  // The first write starts the stream; the device takes it all.
  ASSERT_EQ(write(4096), 4096 * 4);
  EXPECT_EQ(dev->st.state, SND_PCM_STATE_RUNNING);
  EXPECT_EQ(dev->written, 4096u);
  // Room in the device for more than a period of its own: handed on at once.
  ASSERT_EQ(write(4096), 4096 * 4);
  EXPECT_EQ(dev->written, 8192u);
  EXPECT_FALSE(dev->armed);
  // Less than a period of room (3808): the ring keeps it, and the device's
  // descriptor will say when a period is free.
  ASSERT_EQ(write(4096), 4096 * 4);
  EXPECT_EQ(dev->written, 8192u);
  EXPECT_TRUE(dev->armed);
  snd_pcm_status st = status();
  EXPECT_EQ(st.state, SND_PCM_STATE_RUNNING);
  EXPECT_EQ(st.avail, 0u);
  EXPECT_EQ(st.delay, 4096 + 8192);  // the ring and the device
  EXPECT_EQ(st.appl_ptr, 3u * 4096);
  EXPECT_EQ(st.hw_ptr, 8192u);
  EXPECT_EQ(write(1024), VELGOR_EAGAIN);
  EXPECT_EQ(wait(), std::nullopt);

  // The device plays a few frames: not yet a period of room, nothing moves.
  dev->pass(100);
  EXPECT_EQ(dev->written, 8192u);
  EXPECT_EQ(s->wait_result(), std::nullopt);
  // A period free: the ring goes to the device, and the waiter has room.
  dev->pass(1000);
  EXPECT_EQ(dev->written, 3u * 4096);
  EXPECT_FALSE(dev->armed);
  EXPECT_EQ(moves, 2);
  EXPECT_EQ(s->wait_result(), 0);
  EXPECT_EQ(status().avail, 4096u);

  // Played out: the ring and the device are empty, an underrun.
  dev->pass(12000);
  EXPECT_EQ(status().state, SND_PCM_STATE_XRUN);
  EXPECT_EQ(write(512), VELGOR_EPIPE);
  EXPECT_EQ(wait(), VELGOR_EPIPE);
  ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
  EXPECT_EQ(status().state, SND_PCM_STATE_PREPARED);
  EXPECT_EQ(status().delay, 0);
}

// Where the ring wraps, the device still gets one write: a sound server's
// plugin wakes its thread and the server for each.
TEST_F(DeviceStreamTest, FramesAcrossTheRingsWrapGoToTheDeviceInOneWriteAndInOrder) {
  open(0);
  std::vector<uint32_t> frames(4096 * 4);  // one 4-byte frame each, numbered
  for (uint32_t i = 0; i < frames.size(); ++i) frames[i] = i;
  const auto put = [&](uint32_t from, uint32_t n) {
    return call(REQ_PCM_WRITE, frames.data() + from, n * 4, int32_t(n * 4));
  };
  ASSERT_EQ(put(0, 4096), 4096 * 4);
  ASSERT_EQ(put(4096, 4096), 4096 * 4);
  ASSERT_EQ(put(8192, 3808), 3808 * 4);  // kept: less than a period of room
  dev->pass(4000);                       // they go on, and leave 4000 free
  // Positions 12000 to 16096 wrap round the 4096-frame ring at 12288; the
  // device takes 4000 of them at once, the rest once it played more.
  ASSERT_EQ(put(12000, 4096), 4096 * 4);
  dev->pass(4000);
  EXPECT_EQ(dev->writes, (std::vector<uint64_t>{4096, 4096, 3808, 4000, 96}));
  ASSERT_EQ(dev->heard.size(), 16096u * 4);
  EXPECT_EQ(std::memcmp(dev->heard.data(), frames.data(), dev->heard.size()), 0);
}

TEST_F(DeviceStreamTest, AStreamWhoseStopThresholdIsBeyondItsBufferRunsOnDry) {
  open(0, 1u << 30);
  ASSERT_EQ(write(2048), 2048 * 4);
  dev->pass(12000);
  EXPECT_EQ(status().state, SND_PCM_STATE_RUNNING);
  EXPECT_EQ(write(2048), 2048 * 4);
  EXPECT_EQ(dev->written, 4096u);
}

// A stream that ran dry leaves its device running (a sound server may still
// be playing what it was given): the client's prepare leaves the device as
// it is, the frames written next follow the others on it, and the close
// plays them out. A device that stopped by itself is prepared again.
TEST_F(DeviceStreamTest, FramesWrittenAfterTheStreamRanDryFollowTheOthersOnTheRunningDevice) {
  for (const bool device_stopped : {false, true}) {
    SCOPED_TRACE(device_stopped ? "the device stopped" : "the device runs on");
    open(0);
    const int prepares = dev->prepares;
    ASSERT_EQ(write(1000), 1000 * 4);
    dev->pass(12000);
    if (device_stopped) dev->st.state = SND_PCM_STATE_XRUN;
    ASSERT_EQ(status().state, SND_PCM_STATE_XRUN);
    ASSERT_EQ(write(8), VELGOR_EPIPE);
    ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
    // Only the stopped device is prepared again.
    EXPECT_EQ(dev->prepares, prepares + (device_stopped ? 1 : 0));
    ASSERT_EQ(write(8), 8 * 4);
    EXPECT_EQ(dev->written, 1008u);
    EXPECT_EQ(dev->st.state, SND_PCM_STATE_RUNNING);
    close_stream();
    EXPECT_TRUE(dev->finished);
    EXPECT_EQ(dev->heard.size(), 1008u * 4);
  }
}

// A sound server's device says it ran out once the server has taken the
// last frames, before it has played them: a stream with nothing left in its
// ring has run dry and leaves the device as it is, so that closing plays
// them out; the client going on prepares it. With frames still in the ring
// the device is prepared at once and they follow.
TEST_F(DeviceStreamTest, ADeviceThatRanOutIsLeftToPlayOutWhatItTookUntilTheClientGoesOn) {
  for (const bool ring_empty : {true, false}) {
    SCOPED_TRACE(ring_empty ? "the ring is empty" : "frames wait in the ring");
    open(0);
    const int prepares = dev->prepares;
    ASSERT_EQ(write(4096), 4096 * 4);
    if (!ring_empty) {
      ASSERT_EQ(write(4096), 4096 * 4);
      ASSERT_EQ(write(4096), 4096 * 4);  // 4096 wait in the ring
    }
    dev->st.state = SND_PCM_STATE_XRUN;  // the server has taken them all
    if (!ring_empty) {
      EXPECT_EQ(status().state, SND_PCM_STATE_RUNNING);
      EXPECT_EQ(dev->prepares, prepares + 1);
      continue;
    }
    EXPECT_EQ(status().state, SND_PCM_STATE_XRUN);
    EXPECT_EQ(dev->prepares, prepares) << "the device was prepared while it plays out";
    EXPECT_EQ(write(8), VELGOR_EPIPE);
    close_stream();
    EXPECT_TRUE(dev->finished);
    EXPECT_EQ(dev->prepares, prepares);
  }
  // Going on after running dry prepares the stopped device, and the new
  // frames start it.
  open(0);
  const int prepares = dev->prepares;
  ASSERT_EQ(write(1000), 1000 * 4);
  dev->st.state = SND_PCM_STATE_XRUN;
  ASSERT_EQ(status().state, SND_PCM_STATE_XRUN);
  ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
  EXPECT_EQ(dev->prepares, prepares + 1);
  ASSERT_EQ(write(8), 8 * 4);
  EXPECT_EQ(dev->st.state, SND_PCM_STATE_RUNNING);
  EXPECT_EQ(dev->written, 1008u);
}

TEST_F(DeviceStreamTest, NothingMovesWhilePausedAndAClosedStreamPlaysOutItsRing) {
  open(0);
  ASSERT_EQ(write(4096), 4096 * 4);
  ASSERT_EQ(write(4096), 4096 * 4);
  ASSERT_EQ(write(4096), 4096 * 4);  // 4096 wait in the ring
  ASSERT_EQ(call(REQ_PCM_PAUSE), 0);
  EXPECT_EQ(dev->st.state, SND_PCM_STATE_PAUSED);
  EXPECT_FALSE(dev->armed);
  EXPECT_EQ(wait(), std::nullopt);
  EXPECT_EQ(status().state, SND_PCM_STATE_PAUSED);
  EXPECT_EQ(call(REQ_PCM_PAUSE), VELGOR_EBADFD);
  ASSERT_EQ(call(REQ_PCM_RESUME), 0);
  EXPECT_EQ(dev->st.state, SND_PCM_STATE_RUNNING);
  EXPECT_TRUE(dev->armed);
  EXPECT_EQ(call(REQ_PCM_RESUME), VELGOR_EBADFD);

  // Closed with 4096 frames in the ring and 8192 in the device: the ring
  // is handed to the device to play out after what it holds.
  close_stream();
  EXPECT_TRUE(dev->finished);
  EXPECT_EQ(dev->played_out, 4096u);
  EXPECT_EQ(dev->heard.size(), 3u * 4096 * 4);
}

// Whatever the stream held when it closed reaches the device, also when it
// never started; a paused stream is let go, and capture has nothing to play.
TEST_F(DeviceStreamTest, ClosingHandsTheDeviceEveryFrameNotYetPlayed) {
  struct Case {
    const char* what;
    int32_t direction;
    uint32_t start_threshold;
    uint32_t frames;
    bool pause;
    bool finished;
    uint64_t played_out;  // frames handed over at close
  };
  const Case cases[] = {
      {"one frame, never started", 0, 4096, 1, false, true, 1},
      {"less than a period, never started", 0, 4096, 1000, false, true, 1000},
      {"running, all in the device", 0, 1, 4096, false, true, 0},
      {"running, the ring full behind the device", 0, 1, 3 * 4096, false, true, 4096},
      {"prepared and empty", 0, 4096, 0, false, false, 0},
      {"paused", 0, 1, 4096, true, false, 0},
      {"capture", 1, 1, 0, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.direction);
    snd_pcm_sw_params sw{};
    sw.avail_min = 1024;
    sw.start_threshold = c.start_threshold;
    sw.stop_threshold = 4096;
    ASSERT_EQ(call(REQ_PCM_SW_PARAMS, &sw, sizeof sw), 0);
    for (uint32_t left = c.frames; left > 0;) {
      const int32_t n = write(std::min(left, 4096u));
      ASSERT_GT(n, 0);
      left -= uint32_t(n) / 4;
    }
    if (c.pause) {
      ASSERT_EQ(call(REQ_PCM_PAUSE), 0);
    }
    close_stream();
    EXPECT_EQ(dev->finished, c.finished);
    EXPECT_EQ(dev->played_out, c.played_out);
    if (c.finished) {
      EXPECT_EQ(dev->heard.size(), size_t(c.frames) * 4);
    }
  }
}

TEST_F(DeviceStreamTest, CaptureFillsTheRingFromTheDeviceAndAFullRingOverruns) {
  for (const auto& [stop, overruns] : {std::pair{4096u, true}, {1u << 30, false}}) {
    SCOPED_TRACE(stop);
    open(1, stop);
    EXPECT_EQ(read(1024), VELGOR_EAGAIN);  // started, nothing captured yet
    EXPECT_EQ(dev->st.state, SND_PCM_STATE_RUNNING);
    EXPECT_TRUE(dev->armed);
    EXPECT_EQ(wait(), std::nullopt);
    dev->pass(3000);
    EXPECT_EQ(s->wait_result(), 0);
    EXPECT_EQ(status().avail, 3000u);
    EXPECT_EQ(read(1024), 1024 * 4);
    EXPECT_EQ(status().avail, 1976u);
    // More than the ring holds.
    dev->pass(4000);
    EXPECT_EQ(status().state, overruns ? SND_PCM_STATE_XRUN : SND_PCM_STATE_RUNNING);
    EXPECT_EQ(dev->queued, 0u);  // nothing left behind to wake the loop for ever
    EXPECT_EQ(read(1024), overruns ? VELGOR_EPIPE : 1024 * 4);
  }
}

// Each call into a sound server's plugin wakes its thread: a wake of the
// device looks at its status once and moves what can move in one call.
TEST_F(DeviceStreamTest, EachWakeOfTheDeviceIsOneStatusAndOneMove) {
  open(0);
  ASSERT_EQ(write(4096), 4096 * 4);
  ASSERT_EQ(write(4096), 4096 * 4);
  ASSERT_EQ(write(4096), 4096 * 4);  // kept: less than a period of room
  ASSERT_TRUE(dev->armed);
  int statuses = dev->statuses;
  size_t writes = dev->writes.size();
  dev->pass(100);  // not yet a period of room: looked at, nothing moves
  EXPECT_EQ(dev->statuses, statuses + 1);
  EXPECT_EQ(dev->writes.size(), writes);
  EXPECT_TRUE(dev->armed);
  statuses = dev->statuses;
  dev->pass(1000);  // the ring goes on, and the descriptors rest
  EXPECT_EQ(dev->statuses, statuses + 1);
  EXPECT_EQ(dev->writes.size(), writes + 1);
  EXPECT_EQ(dev->written, 3u * 4096);
  EXPECT_FALSE(dev->armed);
  EXPECT_EQ(s->wait_result(), 0);

  open(1);
  EXPECT_EQ(read(1024), VELGOR_EAGAIN);  // started
  ASSERT_TRUE(dev->armed);
  statuses = dev->statuses;
  const int reads = dev->reads;
  dev->pass(3000);
  EXPECT_EQ(dev->statuses, statuses + 1);
  EXPECT_EQ(dev->reads, reads + 1);
  EXPECT_EQ(read(3000), 3000 * 4);
  EXPECT_TRUE(dev->armed);
}

// A stream worker writes into a running stream's ring, and ends a wait that
// has room, without the device side; what needs the device (a ring the
// device emptied, a status, a stream not running) goes there, and so does
// anything while the device side is at work on the stream. The frames
// reach the device in order all the same.
TEST_F(DeviceStreamTest, WritesAndWaitsTheRingAnswersAreServedBesideTheDeviceSide) {
  open(0);
  std::vector<uint32_t> frames(20480);  // one 4-byte frame each, numbered
  for (uint32_t i = 0; i < frames.size(); ++i) frames[i] = i;
  const auto put = [&](uint32_t from, uint32_t n) {
    return call(REQ_PCM_WRITE, frames.data() + from, n * 4, int32_t(n * 4));
  };
  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data(), 8), std::nullopt) << "prepared";
  ASSERT_EQ(put(0, 4096), 4096 * 4);
  dev->pass(4000);
  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data() + 4096, 8), std::nullopt)
      << "the device took the ring and has 2 ms left: it may run dry";
  EXPECT_FALSE(status_from_ring()) << "the device side says whether it ran dry";
  ASSERT_EQ(put(4096, 4096), 4096 * 4);
  ASSERT_EQ(put(8192, 4096), 4096 * 4);
  ASSERT_FALSE(dev->armed);

  // The device took the ring but plays on for 172 ms.
  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data() + 12288, 4096, false), std::nullopt)
      << "no device side to feed it";
  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data() + 12288, 4096), 4096 * 4);
  EXPECT_TRUE(feeds);
  EXPECT_EQ(dev->written, 12288u) << "the device is the device side's";
  s->feed();
  EXPECT_TRUE(dev->armed);
  EXPECT_EQ(dev->written, 12288u) << "kept: less than a period of room";

  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data() + 16384, 8), VELGOR_EAGAIN) << "the ring is full";
  EXPECT_FALSE(feeds);
  EXPECT_EQ(from_ring(REQ_PCM_WAIT), std::nullopt) << "no room: the wait parks on the device side";
  const int statuses = dev->statuses;
  const auto st = status_from_ring();
  ASSERT_TRUE(st);
  // The ring's 4096 and the device's 8288 as it last said, less the little
  // that played since.
  EXPECT_EQ(st->state, SND_PCM_STATE_RUNNING);
  EXPECT_EQ(st->avail, 0u);
  EXPECT_EQ(st->appl_ptr, 16384u);
  EXPECT_LE(st->delay, 4096 + 8288);
  EXPECT_GT(st->delay, 4096 + 8288 - 2400);
  EXPECT_EQ(dev->statuses, statuses) << "the device is not asked";
  dev->pass(300);  // 4012 of the ring go on, 84 stay
  EXPECT_EQ(from_ring(REQ_PCM_WAIT), 0);
  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data() + 16384, 4000), 4000 * 4);
  EXPECT_FALSE(feeds) << "watched";

  // While the device side writes to the device, the ring is left to it.
  std::optional<int32_t> meanwhile = 0;
  dev->while_writing = [&] { meanwhile = from_ring(REQ_PCM_WRITE, frames.data() + 20384, 8); };
  dev->pass(4000);
  dev->while_writing = nullptr;
  EXPECT_EQ(meanwhile, std::nullopt);

  ASSERT_EQ(call(REQ_PCM_PAUSE), 0);
  EXPECT_EQ(from_ring(REQ_PCM_WRITE, frames.data() + 20384, 8), std::nullopt) << "paused";
  ASSERT_EQ(call(REQ_PCM_RESUME), 0);
  dev->pass(12000);
  ASSERT_EQ(dev->heard.size(), 20384u * 4);
  EXPECT_EQ(std::memcmp(dev->heard.data(), frames.data(), dev->heard.size()), 0);
}

TEST_F(DeviceStreamTest, ADeviceThatWentAwayFailsAsNoDeviceItsOwnNumbersPass) {
  for (const auto& [given, seen] : {std::pair{-EIO, VELGOR_ENODEV}, {VELGOR_ENODEV, VELGOR_ENODEV}, {-ENOTCONN, VELGOR_ENODEV}, {VELGOR_EBADFD, VELGOR_EBADFD}}) {
    SCOPED_TRACE(given);
    open(0);
    dev->failure = given;
    EXPECT_EQ(write(512), seen);
    EXPECT_EQ(s->failure(), given);
    EXPECT_EQ(wait(), seen);
    EXPECT_EQ(write(512), seen);
    dev->failure = 0;
    ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
    EXPECT_EQ(write(512), 512 * 4);
  }
}

// A card whose device answers later, as a host card's own thread does:
// every call into it waits until the test answers it.
class LateCard final : public CardModel {
 public:
  LateCard()
      : card_(parse_card_json(R"({
          "driver": "PulseAudio plug", "name": "Late", "controls": [
            {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 100, "value": [50, 50]}
          ], "pcms": [{"name": "late", "playback": {"max_channels": 2, "rates": [48000], "formats": [2], "substreams": 1}}]})", "late")) {}
  const Card& card() const override { return card_; }
  void answer_through(Post post) override { post_ = std::move(post); }
  void refresh_later(size_t, std::function<void(int32_t)> done) override { hold(std::move(done)); }
  void write_later(size_t i, std::vector<int64_t> values, std::vector<uint8_t>,
                   std::function<void(int32_t)> done) override {
    hold([this, i, values, done](int32_t rc) {
      if (rc > 0) card_.controls[i].value = values;
      done(rc);
    });
  }
  void open_pcm_later(uint32_t, int32_t, std::function<void(std::unique_ptr<PcmDevice>, int32_t)> done) override {
    hold([done](int32_t rc) { done(rc < 0 ? nullptr : std::make_unique<PacedDevice>(), rc); });
  }
  std::optional<std::string> look() override {
    if (!lost) return std::nullopt;
    return "its plugin did not answer";
  }
  bool on_watch() const override { return true; }

  // Whether `n` calls wait for an answer, within a generous while.
  bool waiting(size_t n) {
    std::unique_lock lock(mu_);
    return came_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
  }
  // Answers the call that waits longest with `rc`, from the test's thread,
  // as a card's thread would from its own.
  void answer(int32_t rc) {
    std::function<void(int32_t)> call;
    {
      std::lock_guard lock(mu_);
      call = std::move(held_.front());
      held_.pop_front();
    }
    post_([call, rc] { call(rc); });
  }

  bool lost = false;  // what look() finds; on the core's side only

 private:
  void hold(std::function<void(int32_t)> done) {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(done));
    came_.notify_all();
  }

  Card card_;  // touched on the core's side only
  Post post_;
  std::mutex mu_;
  std::condition_variable came_;
  std::deque<std::function<void(int32_t)>> held_;
};

std::vector<std::byte> put(uint32_t key, int32_t left, int32_t right) {
  snd_ctl_elem_value v{};
  v.value.integer[0] = left;
  v.value.integer[1] = right;
  return frame(REQ_PUT_CTL_VALUE, int32_t(key), v);
}
std::vector<std::byte> open_playback(int32_t card) {
  return frame(REQ_PCM_OPEN, block(card, SND_PCM_STREAM_PLAYBACK, 0), int32_t{0});
}

// Card 0 answers later; card 1 is emulated.
class LateCardTest : public ::testing::Test {
 protected:
  LateCardTest() : late(std::make_shared<LateCard>()), host(config(late)) {}
  static Config config(std::shared_ptr<CardModel> m) {
    Config c;
    c.models.push_back(std::move(m));
    c.cards.push_back(default_card());
    c.clock = ClockMode::Manual;
    return c;
  }
  // One request on a connection of its own, answered whenever that is.
  std::future<std::optional<Reply>> later(std::vector<std::byte> f) {
    return std::async(std::launch::async, [this, f = std::move(f)] {
      const uint64_t c = host.connect(1);
      auto r = test::parse_reply(host.exchange(c, f));
      host.disconnect(c);
      return r;
    });
  }
  static bool pending(const std::future<std::optional<Reply>>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  }
  // What the core logged as the result of the last request of `code`.
  int32_t logged_result(uint32_t code) {
    const auto log = host.log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->code == code) return it->result;
    }
    ADD_FAILURE() << "no request " << code << " was answered";
    return 0;
  }

  std::shared_ptr<LateCard> late;
  InProcessHost host;
};

TEST_F(LateCardTest, ARequestWaitsForItsCardWhileTheOtherCardAnswers) {
  const uint64_t watcher = host.connect(5);
  auto write = later(put(wire::control_key(0, 1), 70, 80));
  ASSERT_TRUE(late->waiting(1));
  // The emulated card is read and written while card 0 has not answered.
  auto other_write = later(put(wire::control_key(1, 2), 3, 4));
  ASSERT_EQ(other_write.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other_write.get()->status(), 0);
  auto other_read = later(frame(REQ_GET_CTL_VALUE, int32_t(wire::control_key(1, 2)), snd_ctl_elem_value{}));
  ASSERT_EQ(other_read.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other_read.get()->record<snd_ctl_elem_value>().value.integer[1], 4);
  EXPECT_TRUE(pending(write));

  late->answer(1);
  const auto written = write.get();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->status(), 0);
  // The write is a change of card 0, and its value is read back.
  const auto wait = test::parse_reply(host.exchange(watcher, frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0})));
  EXPECT_EQ(wait->word(), 1);
  host.disconnect(watcher);
  auto read = later(frame(REQ_GET_CTL_VALUE, int32_t(wire::control_key(0, 1)), snd_ctl_elem_value{}));
  ASSERT_TRUE(late->waiting(1));
  late->answer(0);
  const auto value = read.get()->record<snd_ctl_elem_value>();
  EXPECT_EQ(value.value.integer[0], 70);
  EXPECT_EQ(value.value.integer[1], 80);
}

TEST_F(LateCardTest, AChangeMadeThroughACardThatAnswersLaterEndsTheWaitsOnIt) {
  const uint64_t watcher = host.connect(3);
  auto wait = std::async(std::launch::async, [&] {
    return test::parse_reply(host.exchange(watcher, frame(REQ_MIXER_WAIT, block(0, -1), int32_t{0})));
  });
  auto write = later(put(wire::control_key(0, 1), 10, 10));
  ASSERT_TRUE(late->waiting(1));
  EXPECT_TRUE(pending(write));
  late->answer(1);
  EXPECT_EQ(write.get()->status(), 0);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(wait.get()->word(), 1);
  host.disconnect(watcher);
}

// Whatever a request waits for on the card, a card lost meanwhile ends it
// as a card that is gone, and the answer that comes after goes nowhere.
struct WaitingCase {
  const char* name;
  std::vector<std::byte> request;
};

class LateCardLossTest : public LateCardTest, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(LateCardLossTest, ACardLostWhileARequestWaitsForItEndsTheRequestAsNoDevice) {
  const WaitingCase& c = GetParam();
  auto waiting = later(c.request);
  ASSERT_TRUE(late->waiting(1));
  late->lost = true;
  host.advance_clock(std::chrono::seconds(1));
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(waiting.get());
  wire::FrameHeader h{};
  std::memcpy(&h, c.request.data(), sizeof h);
  EXPECT_EQ(logged_result(h.code_or_status), VELGOR_ENODEV);
  const size_t answered = host.log().size();
  late->answer(1);
  // Served on: the emulated card answers, and card 0 says it is gone at once.
  auto other = later(frame(REQ_GET_CTL_VALUE, int32_t(wire::control_key(1, 2)), snd_ctl_elem_value{}));
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get()->status(), 0);
  EXPECT_EQ(host.log().size(), answered + 1);  // nothing for the late answer
  auto again = later(c.request);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(logged_result(h.code_or_status), VELGOR_ENODEV);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LateCardLossTest,
    ::testing::Values(WaitingCase{"ControlWrite", put(wire::control_key(0, 1), 1, 1)},
                      WaitingCase{"ControlRead", frame(REQ_GET_CTL_VALUE, int32_t(wire::control_key(0, 1)),
                                                       snd_ctl_elem_value{})},
                      WaitingCase{"StreamOpen", open_playback(0)}),
    [](const ::testing::TestParamInfo<WaitingCase>& p) { return std::string(p.param.name); });

TEST_F(LateCardTest, AnAnswerForAConnectionClosedMeanwhileGoesNowhere) {
  const uint64_t c = host.connect(1);
  auto waiting = std::async(std::launch::async, [&] { return host.exchange(c, open_playback(0)); });
  ASSERT_TRUE(late->waiting(1));
  host.disconnect(c);
  EXPECT_TRUE(waiting.get().empty());  // closed while it waited
  late->answer(0);
  // The device that came is not a stream: the only slot is free for the next open.
  auto open = later(open_playback(0));
  ASSERT_TRUE(late->waiting(1));
  late->answer(0);
  const auto opened = open.get();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->result(), 0);
  EXPECT_GT(opened->word(), 0);
}

TEST_F(LateCardTest, AnOpenWhoseSlotWasTakenWhileItsDeviceCameIsBusy) {
  const uint64_t first = host.connect(1);
  const uint64_t second = host.connect(2);
  auto a = std::async(std::launch::async, [&] { return test::parse_reply(host.exchange(first, open_playback(0))); });
  ASSERT_TRUE(late->waiting(1));
  auto b = std::async(std::launch::async, [&] { return test::parse_reply(host.exchange(second, open_playback(0))); });
  ASSERT_TRUE(late->waiting(2));
  late->answer(0);
  late->answer(0);
  const auto got_a = a.get();
  const auto got_b = b.get();
  EXPECT_EQ(got_a->result(), 0);
  EXPECT_GT(got_a->word(), 0);
  EXPECT_EQ(got_b->result(), VELGOR_EBUSY);  // the card has one stream, and the first open took it
  host.disconnect(first);
  host.disconnect(second);
}

}  // namespace
}  // namespace velgor::driver
