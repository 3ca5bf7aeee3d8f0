// A host card's stream behind the card's own thread: what its device's
// descriptors say reaches the device on that thread, in the same trip as
// the stream's first call after it.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/card_model.h"
#include "host/guarded_card.h"

namespace velgor::driver {
namespace {

// What reached the device, in order, and on which thread.
struct Heard {
  std::mutex mu;
  std::vector<std::string> what;
  std::vector<std::thread::id> on;
  void add(std::string w) {
    std::lock_guard lock(mu);
    what.push_back(std::move(w));
    on.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return what;
  }
};

constexpr int kDeviceFd = 1000;  // never polled: the test's loop stands in

// A device with one descriptor, which notes whether the stream had been
// woken (`woken`) when the descriptor's event reached the device.
class ListenedDevice final : public PcmDevice {
 public:
  ListenedDevice(std::shared_ptr<Heard> heard, const std::atomic<bool>* woken) : heard_(std::move(heard)), woken_(woken) {}
  int32_t configure(DeviceSetup& s) override { return s.frame_bytes = 4, 0; }
  int32_t set_software(uint32_t, uint32_t, uint32_t) override { return 0; }
  int32_t prepare() override { return 0; }
  int32_t start() override { return 0; }
  int32_t drop() override { return 0; }
  int32_t pause(bool) override { return 0; }
  int32_t status(DeviceStatus& out) override {
    heard_->add("status");
    out.state = 3;  // running, ALSA's number
    return 0;
  }
  int64_t write(const std::byte*, uint64_t n) override { return heard_->add("write"), int64_t(n); }
  int64_t read(std::byte*, uint64_t) override { return 0; }
  void watch(DescriptorWatch& watch, std::function<void()>) override {
    watch.watch(kDeviceFd, POLLOUT, [this](uint32_t) { heard_->add(*woken_ ? "event, stream woken" : "event"); });
  }
  void arm(bool) override {}
  void finish(std::vector<std::byte>) override {}

 private:
  std::shared_ptr<Heard> heard_;
  const std::atomic<bool>* woken_;
};

class OneStreamCard final : public CardModel {
 public:
  OneStreamCard(std::shared_ptr<Heard> heard, const std::atomic<bool>* woken) : heard_(std::move(heard)), woken_(woken) {
    card_.name = "Server";
    PcmInstance inst;
    inst.name = "Server";
    inst.playback.present = true;
    card_.pcms.push_back(inst);
  }
  const Card& card() const override { return card_; }
  int32_t refresh(size_t) override { return 0; }
  int32_t write(size_t, const std::vector<int64_t>&, const std::vector<uint8_t>&) override { return 0; }
  std::unique_ptr<PcmDevice> open_pcm(uint32_t, int32_t, int32_t& error) override {
    error = 0;
    return std::make_unique<ListenedDevice>(heard_, woken_);
  }

 private:
  Card card_;
  std::shared_ptr<Heard> heard_;
  const std::atomic<bool>* woken_;
};

// The event loop: remembers what is watched, and hands an event over when
// the test says the descriptor has one.
struct TestLoop final : DescriptorWatch {
  void watch(int fd, uint32_t events, Ready ready) override {
    watched[fd] = events;
    readies[fd] = std::move(ready);
  }
  void unwatch(int fd) override {
    watched.erase(fd);
    readies.erase(fd);
  }
  void event(int fd, uint32_t ev) {
    ASSERT_TRUE(readies.count(fd));
    const Ready ready = readies[fd];
    ready(ev);
  }
  std::map<int, uint32_t> watched;
  std::map<int, Ready> readies;
};

class GuardedPcmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card = guarded_card([this] { return std::make_shared<OneStreamCard>(heard, &woken); },
                        [] { return std::optional<std::string>(); }, "test:server");
    // The card answers on the caller's thread: here, the test's.
    card->answer_through([this](std::function<void()> fn) {
      std::lock_guard lock(answers_mu);
      answers.push_back(std::move(fn));
      answered.notify_one();
    });
    int32_t error = -1;
    bool opened = false;
    card->open_pcm_later(0, 0, [&](std::unique_ptr<PcmDevice> device, int32_t rc) {
      pcm = std::move(device);
      error = rc;
      opened = true;
    });
    while (!opened) {
      std::unique_lock lock(answers_mu);
      ASSERT_TRUE(answered.wait_for(lock, std::chrono::seconds(20), [&] { return !answers.empty(); }));
      const auto answer = std::move(answers.front());
      answers.erase(answers.begin());
      lock.unlock();
      answer();
    }
    ASSERT_EQ(error, 0);
    ASSERT_TRUE(pcm);
  }
  void TearDown() override {
    pcm.reset();
    card.reset();
  }

  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
  std::atomic<bool> woken{false};
  std::shared_ptr<CardModel> card;
  std::unique_ptr<PcmDevice> pcm;
  // The stream watches its device as it opens; what the device asks of the
  // loop is done after the stream's next call (here one that the device
  // does not note).
  void watch(std::function<void()> ready) {
    pcm->watch(loop, std::move(ready));
    pcm->arm(false);
  }

  TestLoop loop;
  std::mutex answers_mu;
  std::condition_variable answered;
  std::vector<std::function<void()>> answers;
};

TEST_F(GuardedPcmTest, AnEventReachesTheDeviceWithTheStreamsNextCallInOneTrip) {
  int wakes = 0;
  watch([&] {
    ++wakes;
    woken = true;
    // What a stream does at a wake: status, then a move, in one batch.
    EXPECT_EQ(pcm->batch([](PcmDevice& d) {
      DeviceStatus st;
      if (const int32_t rc = d.status(st); rc < 0) return int64_t(rc);
      std::byte frames[16]{};
      return d.write(frames, 4);
    }), 4);
  });
  ASSERT_EQ(loop.watched.count(kDeviceFd), 1u);
  loop.event(kDeviceFd, POLLOUT);
  EXPECT_EQ(wakes, 1);
  // Told before the device heard of it: the event went with the batch.
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"event, stream woken", "status", "write"}));
  ASSERT_EQ(heard->on.size(), 3u);
  EXPECT_NE(heard->on[0], std::this_thread::get_id());
  EXPECT_EQ(heard->on[0], heard->on[1]);
  EXPECT_EQ(heard->on[1], heard->on[2]);
}

TEST_F(GuardedPcmTest, AnEventTheStreamMakesNoCallForStillReachesTheDevice) {
  int wakes = 0;
  watch([&] {
    ++wakes;
    woken = true;
  });
  loop.event(kDeviceFd, POLLOUT);
  loop.event(kDeviceFd, POLLOUT);
  EXPECT_EQ(wakes, 2);
  // Each went to the device at once, without waiting for a call that may
  // never come: a descriptor whose event nobody takes wakes the loop for ever.
  EXPECT_EQ(heard->all(), (std::vector<std::string>{"event, stream woken", "event, stream woken"}));
}

TEST_F(GuardedPcmTest, AStreamClosedAtItsWakeIsNotCalledAfter) {
  // As one that played out may close at its wake.
  watch([&] {
    woken = true;
    pcm.reset();
  });
  loop.event(kDeviceFd, POLLOUT);
  EXPECT_FALSE(pcm);
  // Its descriptor is let go with it, and nothing reached the device after.
  EXPECT_EQ(loop.watched.count(kDeviceFd), 0u);
  EXPECT_EQ(heard->all(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velgor::driver
