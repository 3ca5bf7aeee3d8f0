// A host card's streams served on the card's own thread: the thread hears
// its devices' descriptors itself, moves the client's frames at each wake
// and answers a waiting client from there, while the core's side only
// hands requests over. A device that plays out at close does so on a
// thread of its own.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/card_model.h"
#include "core/host.h"
#include "frames.h"
#include "host/guarded_card.h"
#include "params.h"

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using test::block;
using test::frame;

// A device of 2000 frames in periods of 1000 whose descriptor (a pipe)
// becomes readable when the test plays frames out of it.
class PipeDevice final : public PcmDevice {
 public:
  PipeDevice() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeDevice() override {
    if (watch_) watch_->unwatch(fds_[0]);
    close(fds_[0]);
    close(fds_[1]);
  }
  int32_t configure(DeviceSetup& s) override {
    s.period_frames = 1000;
    s.buffer_frames = kBuffer;
    s.frame_bytes = 4;
    return 0;
  }
  int32_t set_software(uint32_t, uint32_t, uint32_t) override { return 0; }
  int32_t prepare() override { return set_state(SND_PCM_STATE_PREPARED); }
  int32_t start() override { return set_state(SND_PCM_STATE_RUNNING); }
  int32_t drop() override { return set_state(SND_PCM_STATE_SETUP); }
  int32_t pause(bool on) override { return set_state(on ? SND_PCM_STATE_PAUSED : SND_PCM_STATE_RUNNING); }
  int32_t status(DeviceStatus& out) override {
    std::lock_guard lock(mu_);
    out.state = state_;
    out.avail = kBuffer - queued_;
    out.delay = int64_t(queued_);
    return 0;
  }
  int64_t write(const std::byte*, uint64_t n) override {
    std::lock_guard lock(mu_);
    n = std::min<uint64_t>(n, kBuffer - queued_);
    queued_ += n;
    written_ += n;
    writers_.insert(std::this_thread::get_id());
    changed_.notify_all();
    return int64_t(n);
  }
  int64_t read(std::byte*, uint64_t) override { return -EINVAL; }
  void watch(DescriptorWatch& watch, std::function<void()> ready) override {
    watch_ = &watch;
    watch.watch(fds_[0], POLLIN, [this, ready = std::move(ready)](uint32_t) {
      char drained[64];
      [[maybe_unused]] const ssize_t n = ::read(fds_[0], drained, sizeof drained);
      ready();
    });
  }
  void arm(bool) override {}
  void detach() override {
    if (watch_) watch_->unwatch(fds_[0]);
    watch_ = nullptr;
  }
  void finish(std::vector<std::byte> frames) override {
    std::unique_lock lock(mu_);
    finishing_ = std::this_thread::get_id();
    played_out_ = frames.size() / 4;
    changed_.notify_all();
    changed_.wait(lock, [&] { return let_finish_; });
  }

  // The device plays `n` frames, and its descriptor says so.
  void play(uint64_t n) {
    {
      std::lock_guard lock(mu_);
      queued_ -= std::min(queued_, n);
    }
    const char one = 1;
    [[maybe_unused]] const ssize_t w = ::write(fds_[1], &one, 1);
  }
  // Whether it was given `n` frames in all, within a generous while.
  bool given(uint64_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 20s, [&] { return written_ >= n; });
  }
  std::set<std::thread::id> writers() {
    std::lock_guard lock(mu_);
    return writers_;
  }
  // The thread its finish() runs on, once it runs.
  std::optional<std::thread::id> finishing() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 20s, [&] { return finishing_.has_value(); });
    return finishing_;
  }
  void let_finish() {
    std::lock_guard lock(mu_);
    let_finish_ = true;
    changed_.notify_all();
  }

  static constexpr uint64_t kBuffer = 2000;

 private:
  int32_t set_state(int32_t s) {
    std::lock_guard lock(mu_);
    state_ = s;
    return 0;
  }

  int fds_[2];
  DescriptorWatch* watch_ = nullptr;  // the card's thread
  std::mutex mu_;
  std::condition_variable changed_;
  int32_t state_ = SND_PCM_STATE_OPEN;
  uint64_t queued_ = 0;
  uint64_t written_ = 0;
  std::set<std::thread::id> writers_;
  std::optional<std::thread::id> finishing_;
  uint64_t played_out_ = 0;
  bool let_finish_ = false;
};

class PipeCard final : public CardModel {
 public:
  explicit PipeCard(std::shared_ptr<PipeDevice*> opened) : opened_(std::move(opened)) {
    card_ = parse_card_json(R"({
      "driver": "Server", "name": "Server", "controls": [
        {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 100, "value": [50, 50]}
      ], "pcms": [{"name": "server", "playback": {"max_channels": 2, "rates": [48000], "formats": [2], "substreams": 1}}]})",
                            "server");
  }
  const Card& card() const override { return card_; }
  int32_t refresh(size_t) override { return 0; }
  int32_t write(size_t, const std::vector<int64_t>&, const std::vector<uint8_t>&) override { return 0; }
  std::unique_ptr<PcmDevice> open_pcm(uint32_t, int32_t, int32_t& error) override {
    error = 0;
    auto device = std::make_unique<PipeDevice>();
    *opened_ = device.get();
    return device;
  }

 private:
  Card card_;
  std::shared_ptr<PipeDevice*> opened_;
};

// Card 0 is the host card, card 1 emulated.
class CardSideTest : public ::testing::Test {
 protected:
  CardSideTest() : host(config(opened)) {}
  static Config config(std::shared_ptr<PipeDevice*> opened) {
    Config c;
    c.models.push_back(guarded_card([opened] { return std::make_shared<PipeCard>(opened); },
                                    [] { return std::optional<std::string>(); }, "test:server"));
    c.cards.push_back(default_card());
    c.clock = ClockMode::Manual;
    return c;
  }
  int32_t answered(const std::vector<std::byte>& f) {
    const auto r = test::parse_reply(host.exchange(client, f));
    return r ? r->result() : -EIO;
  }
  // A playback stream of 48 kHz stereo, periods of 1024 frames, four of
  // them, started by its first write of `frames`.
  int32_t playing(uint32_t frames) {
    const auto opened_reply = test::parse_reply(host.exchange(client, frame(REQ_PCM_OPEN, block(0, 0, 0), int32_t{0})));
    EXPECT_TRUE(opened_reply && opened_reply->result() == 0);
    if (!opened_reply) return -1;
    const int32_t id = opened_reply->word();
    for (const auto& setup : test::params::playback_setup(id, 48000, 1024, 4)) EXPECT_EQ(answered(setup), 0);
    EXPECT_EQ(write(id, frames), int32_t(frames * 4));
    return id;
  }
  int32_t write(int32_t id, uint32_t frames) {
    const std::vector<int16_t> samples(frames * 2, 1000);
    const request_block w = block(id, 0, 0, int32_t(frames * 4));
    return answered(frame(REQ_PCM_WRITE, &w, sizeof w, samples.data(), frames * 4));
  }

  std::shared_ptr<PipeDevice*> opened = std::make_shared<PipeDevice*>(nullptr);
  InProcessHost host;
  uint64_t client = host.connect(3);
};

TEST_F(CardSideTest, TheCardsThreadMovesTheClientsFramesAtEachWakeOfTheDevice) {
  // The device takes 2000 at the start, the ring keeps the other 2096.
  const int32_t id = playing(4096);
  ASSERT_GE(id, 0);
  PipeDevice& device = **opened;
  ASSERT_TRUE(device.given(2000));
  // Room for a period, then for the rest: no request comes meanwhile.
  device.play(1500);
  EXPECT_TRUE(device.given(3500));
  device.play(2000);
  EXPECT_TRUE(device.given(4096));
  // Every move was made on the card's thread, none on the client's.
  const auto writers = device.writers();
  EXPECT_EQ(writers.size(), 1u);
  EXPECT_EQ(writers.count(std::this_thread::get_id()), 0u);
}

TEST_F(CardSideTest, AWaitIsAnsweredFromTheCardsThreadOnceTheDeviceMadeRoom) {
  const int32_t id = playing(4096);
  ASSERT_GE(id, 0);
  PipeDevice& device = **opened;
  // 2000 in the device, 3120 behind it: less than a period of room.
  ASSERT_EQ(write(id, 1024), 1024 * 4);
  const request_block wait = block(id, 10000);
  auto waited = std::async(std::launch::async, [&] { return answered(frame(REQ_PCM_WAIT, &wait, sizeof wait, nullptr, 0)); });
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!host.waiting(client) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(host.waiting(client));
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "answered before there was room";
  // The emulated card answers meanwhile.
  const uint64_t other = host.connect(4);
  const auto count = test::parse_reply(host.exchange(other, frame(REQ_GET_CTL_COUNT, int32_t{1}, int32_t{0})));
  ASSERT_TRUE(count);
  EXPECT_GT(count->word(), 0);
  device.play(1500);
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 0);
}

TEST_F(CardSideTest, AStreamThatPlaysOutAtCloseLeavesTheCardsThreadFree) {
  const int32_t id = playing(3000);
  ASSERT_GE(id, 0);
  PipeDevice& device = **opened;
  const auto closed = test::parse_reply(host.exchange(client, frame(REQ_PCM_CLOSE, &id, 4, nullptr, 0)));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status(), 0);
  const auto finishing = device.finishing();
  ASSERT_TRUE(finishing);
  EXPECT_NE(*finishing, std::this_thread::get_id());
  // While it plays out, the card's thread serves another stream.
  *opened = nullptr;
  const int32_t next = playing(1000);
  EXPECT_GE(next, 0);
  ASSERT_NE(*opened, nullptr);
  EXPECT_TRUE((*opened)->given(1000));
  EXPECT_EQ((*opened)->writers().count(*finishing), 0u);
  device.let_finish();
}

}  // namespace
}  // namespace velgor::driver
