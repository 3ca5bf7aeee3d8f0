// The core serving a card whose state lives outside it, as a host card's
// does in its device: a model that stands in for the device records what
// reaches it, and a device stream that rounds and runs dry as real ones do.

#include <gtest/gtest.h>

#include <memory>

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
  // Another program sets the device.
  void set_outside(size_t i, std::vector<int64_t> v) { device_[i].value = std::move(v); }
  void fail_with(int32_t e) { fail_ = e; }

  std::vector<std::vector<int64_t>> writes;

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
  EXPECT_EQ(wait_now(), -62);
  model->set_outside(0, {1000, 2000});
  EXPECT_EQ(get(1).value.integer[1], 2000);  // read through: the new value
  EXPECT_EQ(wait_now(), 1);                       // and a change to report
  EXPECT_EQ(wait_now(), -62);
  // Writing what the device already holds is no change.
  ASSERT_EQ(put(1, {1000, 2000}), 0);
  EXPECT_EQ(wait_now(), -62);
}

TEST_F(HostModelTest, ADeviceThatFailsFailsTheRequestAndChangesNothing) {
  model->fail_with(-5);
  EXPECT_NE(put(1, {10, 10}), 0);
  EXPECT_NE(call(frame(REQ_GET_CTL_VALUE, 1, snd_ctl_elem_value{})).status(), 0);
  model->fail_with(0);
  EXPECT_EQ(get(1).value.integer[0], 65536);
  EXPECT_EQ(wait_now(), -62);
}

// A device that takes the period and buffer it likes and plays at a pace
// the test sets.
class RoundingDevice final : public PcmDevice {
 public:
  int32_t configure(DeviceSetup& s) override {
    asked = s;
    s.period_frames = 1024;
    s.buffer_frames = 4096;
    return 0;
  }
  int32_t set_software(uint32_t, uint32_t, uint32_t stop) override {
    stop_threshold = stop;
    return 0;
  }
  int32_t prepare() override { return st.state = SND_PCM_STATE_PREPARED, 0; }
  int32_t start() override { return st.state = SND_PCM_STATE_RUNNING, 0; }
  int32_t drop() override { return st.state = SND_PCM_STATE_SETUP, 0; }
  int32_t drain() override { return st.state = SND_PCM_STATE_DRAINING, 0; }
  int32_t pause(bool) override { return -38; }
  int32_t status(DeviceStatus& out) override { return out = st, 0; }
  int64_t write(const std::byte*, uint64_t n) override {
    if (failure) return failure;
    st.state = SND_PCM_STATE_RUNNING;
    return int64_t(n);
  }
  int64_t read(std::byte*, uint64_t) override { return -22; }
  void watch(DescriptorWatch&, std::function<void()>) override {}
  void arm(bool) override {}

  DeviceSetup asked;
  int64_t failure = 0;  // what writes give instead, when set
  uint32_t stop_threshold = 99;
  DeviceStatus st{SND_PCM_STATE_OPEN, 4096, 0, 0, 0, 0, 0};
};

snd_pcm_hw_params any_params() {
  snd_pcm_hw_params p{};
  for (auto& m : p.masks) std::memset(m.bits, 0xFF, sizeof m.bits);
  for (auto& i : p.intervals) i.max = 0xFFFFFFFFu;
  p.rmask = ~0u;
  return p;
}

struct StreamCall {
  DeviceStream& s;
  int32_t operator()(uint32_t code, void* record = nullptr, size_t size = 0, int32_t bytes = 0) {
    std::vector<std::byte> data(std::max<size_t>(size, size_t(bytes)));
    if (record) std::memcpy(data.data(), record, size);
    StreamRequest r{1, code, block(1, 0, 0, bytes), data, 0};
    s.handle(r);
    if (record) std::memcpy(record, data.data(), size);
    return r.block.result;
  }
};

TEST(DeviceStreamTest, TheRecordTellsWhatTheDeviceTookAndADryStreamIsAnXrun) {
  StreamCaps caps;
  caps.present = true;
  caps.rates = {48000};
  caps.buffer_bytes_max = 65536;
  auto owned = std::make_unique<RoundingDevice>();
  RoundingDevice& dev = *owned;
  DeviceStream s(std::move(owned), caps, 0);
  StreamCall call{s};

  snd_pcm_hw_params p = any_params();
  ASSERT_EQ(call(REQ_PCM_HW_REFINE, &p, sizeof p), 0);
  EXPECT_EQ(p.intervals[SND_PCM_HW_PARAM_RATE - 8].min, 48000u);
  p = any_params();
  ASSERT_EQ(call(REQ_PCM_HW_PARAMS, &p, sizeof p), 0);
  EXPECT_EQ(dev.asked.rate, 48000u);
  const auto& period = p.intervals[SND_PCM_HW_PARAM_PERIOD_SIZE - 8];
  const auto& buffer = p.intervals[SND_PCM_HW_PARAM_BUFFER_SIZE - 8];
  EXPECT_EQ(period.min, 1024u);
  EXPECT_EQ(period.max, 1024u);
  EXPECT_EQ(buffer.min, 4096u);
  EXPECT_EQ(p.intervals[SND_PCM_HW_PARAM_PERIODS - 8].min, 4u);

  snd_pcm_sw_params sw{};
  sw.avail_min = 1024;
  sw.start_threshold = 1;
  sw.stop_threshold = 4096;
  dev.st.state = SND_PCM_STATE_SETUP;
  ASSERT_EQ(call(REQ_PCM_SW_PARAMS, &sw, sizeof sw), 0);
  EXPECT_EQ(dev.stop_threshold, 0u);  // the device never stops by itself
  ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
  ASSERT_EQ(call(REQ_PCM_WRITE, nullptr, 0, 4 * 512), 4 * 512);

  // Its buffer free but the server still playing: running on.
  dev.st.avail = 4096;
  dev.st.delay = 300;
  snd_pcm_status st{};
  ASSERT_EQ(call(REQ_PCM_STATUS, &st, sizeof st), 0);
  EXPECT_EQ(st.state, SND_PCM_STATE_RUNNING);
  // Nothing left anywhere: an underrun, as on an emulated card.
  dev.st.delay = 0;
  EXPECT_EQ(call(REQ_PCM_WRITE, nullptr, 0, 4 * 512), -32);
  ASSERT_EQ(call(REQ_PCM_STATUS, &st, sizeof st), 0);
  EXPECT_EQ(st.state, SND_PCM_STATE_XRUN);
  ASSERT_EQ(call(REQ_PCM_PREPARE), 0);
  ASSERT_EQ(call(REQ_PCM_STATUS, &st, sizeof st), 0);
  EXPECT_EQ(st.state, SND_PCM_STATE_PREPARED);

  // A device that went away fails as no device; its own numbers pass.
  for (const auto& [given, seen] : {std::pair{-5, -19}, {-19, -19}, {-107, -19}, {-11, -11}, {-77, -77}}) {
    dev.failure = given;
    EXPECT_EQ(call(REQ_PCM_WRITE, nullptr, 0, 4 * 512), seen) << given;
  }
}

}  // namespace
}  // namespace velgor::driver
