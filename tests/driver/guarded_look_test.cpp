// How a host card finds out that its device went away without a request:
// the look at the device runs beside the card's calls, and only a look that
// never answers (a server that hangs) or says the device is gone loses the
// card. A slow one, as on a loaded machine, does not.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/card_thread.h"
#include "host/guarded_card.h"

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class QuietCard final : public CardModel {
 public:
  const Card& card() const override { return card_; }
  int32_t refresh(size_t) override { return 0; }
  int32_t write(size_t, const std::vector<int64_t>&, const std::vector<uint8_t>&) override { return 0; }

 private:
  Card card_;
};

// What looking at the device does: answers after `delay`, says it is gone,
// or hangs until let go.
struct Device {
  std::mutex mu;
  std::condition_variable let_go;
  std::chrono::milliseconds delay{0};
  bool gone = false;
  bool hangs = false;
  int looks = 0;

  std::optional<std::string> reach() {
    std::unique_lock lock(mu);
    ++looks;
    let_go.wait_for(lock, delay);
    let_go.wait(lock, [&] { return !hangs; });
    if (gone) return "the server ended";
    return std::nullopt;
  }
  void set(std::chrono::milliseconds d, bool is_gone, bool does_hang) {
    std::lock_guard lock(mu);
    delay = d;
    gone = is_gone;
    hangs = does_hang;
    let_go.notify_all();
  }
  int looked() {
    std::lock_guard lock(mu);
    return looks;
  }
};

class GuardedLookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    card = guarded_card([] { return std::make_shared<QuietCard>(); }, [d = device] { return d->reach(); }, "test");
  }
  void TearDown() override { device->set(0ms, false, false); }  // a hung look ends

  // Looks as the core does (ten times a second) for `span`: why the card
  // was lost, and when, or nothing.
  std::optional<std::pair<std::string, Clock::time_point>> look_for(Clock::duration span) {
    for (const auto until = Clock::now() + span; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
      if (auto why = card->look()) return std::pair{*why, Clock::now()};
    }
    return std::nullopt;
  }

  // Shared: a look left hanging outlives the test.
  std::shared_ptr<Device> device = std::make_shared<Device>();
  std::shared_ptr<CardModel> card;
};

TEST_F(GuardedLookTest, ASlowLookKeepsTheCard) {
  // Longer than a connection takes on an idle machine, and shorter than any
  // call into a plugin may take.
  device->set(CardThread::kCallDeadline / 2, false, false);
  const auto lost = look_for(2 * CardThread::kCallDeadline);
  EXPECT_FALSE(lost) << lost->first;
  EXPECT_GE(device->looked(), 2);
}

TEST_F(GuardedLookTest, ALookThatSaysTheDeviceIsGoneLosesTheCardWithItsReason) {
  device->set(0ms, true, false);
  const auto lost = look_for(5s);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, "the server ended");
  EXPECT_FALSE(card->look()) << "a lost card is said to be lost once";
}

TEST_F(GuardedLookTest, ALookThatNeverAnswersLosesTheCardOnceItIsPastACallsDeadline) {
  ASSERT_FALSE(look_for(500ms));  // looked at once already: the next look hangs
  device->set(0ms, false, true);
  const int before = device->looked();
  const auto started = Clock::now();
  const auto lost = look_for(3 * CardThread::kCallDeadline);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->first, "its plugin did not answer within " + std::to_string(CardThread::kCallDeadline.count()) +
                             " ms");
  // The hung look began at most one look's spacing after `started`.
  EXPECT_GE(lost->second - started, CardThread::kCallDeadline);
  EXPECT_LE(device->looked(), before + 1) << "no second look while one hangs";
}

}  // namespace
}  // namespace velgor::driver
