#include "host/guarded_card.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include "host/alsa_card.h"
#include "host/card_thread.h"

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opening reads every control and each PCM's abilities through the plugin.
constexpr auto kOpenDeadline = 10s;
// Looking costs a connection to the server (a millisecond or more of each
// side's time): a few a second notice a server's end within a second, as
// one that is gone refuses at once. A look still unanswered after as long
// as any call into the plugin may take is a server that hangs; on a loaded
// machine connecting can take more than half a second, and a shorter
// deadline loses a card whose server runs. A stream whose device took or
// gave frames lately proves the server there, and so does one opened or
// configured lately (a connection of its own): no look is due meanwhile. A
// player's writes come about a third of a second apart; a server's plugin
// that lost its server takes frames for a short while yet. Looks no closer
// together than that: an end is noticed as soon after a look as after the
// last frames, and a server that holds back a new stream's frames for a
// second or more (a null sink's does) costs a third fewer looks.
constexpr auto kProvenFor = 450ms;
constexpr auto kLookEvery = kProvenFor;
constexpr auto kLookDeadline = CardThread::kCallDeadline;
constexpr auto kReopenEvery = 1s;
constexpr int kUnlikeTries = 5;
// What a stuck plugin gives: the ways a device that went away fails.
constexpr int32_t kStuck = -ENODEV;

std::string stuck_reason(std::chrono::milliseconds deadline) {
  return "its plugin did not answer within " + std::to_string(deadline.count()) + " ms";
}

// Lets go of a device on the thread it was made on, after what is queued
// (a stuck thread keeps it for good).
template <typename Device>
void release_on(CardThread& thread, std::shared_ptr<Device>& device) {
  if (device) thread.post([d = std::move(device)]() mutable { d.reset(); });
}

// When a stream of the card was last opened or set up, or its device last
// took or gave frames.
class Progress {
 public:
  void now() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))); }

 private:
  std::atomic<Clock::rep> last_{0};
};

// The card's streams are served on its thread, which watches their devices.
class CardSide final : public DeviceSide {
 public:
  CardSide(std::shared_ptr<CardThread> thread, Post post, std::shared_ptr<Progress> progress)
      : thread_(std::move(thread)), post_(std::move(post)), progress_(std::move(progress)) {}
  void run(std::function<void()> work) override { thread_->post(std::move(work)); }
  void to_core(std::function<void()> fn) override { post_(std::move(fn)); }
  DescriptorWatch* watch() override { return thread_.get(); }
  void proven() override { progress_->now(); }

 private:
  std::shared_ptr<CardThread> thread_;
  Post post_;
  std::shared_ptr<Progress> progress_;
};

class GuardedCard final : public CardModel {
 public:
  GuardedCard(std::function<std::shared_ptr<CardModel>()> open, std::function<std::optional<std::string>()> reach,
              std::shared_ptr<CardThread> thread, std::shared_ptr<CardModel> inner)
      : open_(std::move(open)), reach_(std::move(reach)), thread_(std::move(thread)), inner_(std::move(inner)),
        card_(inner_->card()), box_(std::make_shared<Box>()) {}
  ~GuardedCard() override { release(); }

  const Card& card() const override { return card_; }

  void answer_through(Post post) override { post_ = std::move(post); }
  void answer_streams_through(Post post) override { stream_post_ = std::move(post); }

  std::shared_ptr<DeviceSide> device_side() override {
    if (!side_) side_ = std::make_shared<CardSide>(thread_, stream_post_ ? stream_post_ : post_, progress_);
    return side_;
  }

  void refresh_later(size_t i, std::function<void(int32_t)> done) override {
    control_later(i, [i](CardModel& m) { return m.refresh(i); }, std::move(done));
  }
  void write_later(size_t i, std::vector<int64_t> values, std::vector<uint8_t> bytes,
                   std::function<void(int32_t)> done) override {
    control_later(
        i, [i, values = std::move(values), bytes = std::move(bytes)](CardModel& m) { return m.write(i, values, bytes); },
        std::move(done));
  }

  // The card's thread watches the control device itself; what it tells of
  // reaches the core's side after.
  void attach(DescriptorWatch&, CardEvents events) override {
    events_ = std::move(events);
    const auto told = [this, box = box_, post = post_, opened = opened_] {
      if (box->pending.exchange(true)) return;
      post([this, opened] {
        if (opened == opened_) tell();
      });
    };
    later([d = inner_, thread = thread_, box = box_, told] {
      CardModel* m = d.get();
      d->attach(*thread, CardEvents{[m, box, told](size_t i) {
                                      {
                                        std::lock_guard lock(box->mu);
                                        box->changed.emplace_back(i, m->card().controls[i]);
                                      }
                                      told();
                                    },
                                    [box, told](const std::string& why) {
                                      {
                                        std::lock_guard lock(box->mu);
                                        box->gone = why;
                                      }
                                      told();
                                    }});
    }, [] {});
  }

  void check_gone_later(std::function<void(std::optional<std::string>)> done) override {
    if (lost_) return done(lost_);
    auto why = std::make_shared<std::optional<std::string>>();
    later([why, d = inner_] { *why = d->check_gone(); },
          [this, why, done] {
            if (*why) lose(**why);
            done(lost_);
          });
  }

  // On a thread of its own, so that looking never holds up the card's calls.
  std::optional<std::string> look() override {
    if (lost_) return std::nullopt;
    if (thread_->stuck()) {
      lose(stuck_reason(CardThread::kCallDeadline));
      return lost_;
    }
    if (lookout_->stuck()) {
      lose(stuck_reason(kLookDeadline));
      return lost_;
    }
    if (looking_ && lookout_->idle()) {
      looking_ = false;
      if (*look_) return lose(**look_), lost_;
    }
    const auto now = Clock::now();
    if (!looking_ && now - last_look_ >= kLookEvery && now - progress_->last() >= kProvenFor) {
      last_look_ = now;
      looking_ = true;
      look_ = std::make_shared<std::optional<std::string>>();
      lookout_->post([why = look_, reach = reach_] { *why = reach(); }, kLookDeadline);
    }
    return std::nullopt;
  }

  bool come_back() override {
    if (!lost_) return false;
    if (reopening_) {
      if (!reopening_->idle()) return false;  // still trying (or stuck: then for good)
      auto opened = std::move(*reopened_);
      auto thread = std::move(reopening_);
      reopened_.reset();
      if (!opened) return false;
      // A server on its way up may not have its sink yet: the card it gives
      // has other controls. Such a card is taken only once it stays so.
      if (!same_controls(opened->card(), card_) && ++unlike_ < kUnlikeTries) {
        release_on(*thread, opened);
        return false;
      }
      unlike_ = 0;
      release();
      ++opened_;
      thread_ = std::move(thread);
      side_.reset();
      inner_ = opened;
      card_ = inner_->card();
      box_ = std::make_shared<Box>();
      lost_.reset();
      looking_ = false;
      // One still stuck in its look is left behind.
      lookout_ = std::make_shared<CardThread>();
      return true;
    }
    if (Clock::now() - last_reopen_ < kReopenEvery) return false;
    last_reopen_ = Clock::now();
    reopening_ = std::make_shared<CardThread>();
    reopened_ = std::make_shared<std::shared_ptr<CardModel>>();
    reopening_->post(
        [out = reopened_, open = open_] {
          try {
            *out = open();
          } catch (const std::exception&) {
            // Not there yet: tried again later.
          }
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(kOpenDeadline));
    return false;
  }

  bool on_watch() const override { return true; }

  // While a look is out, or the card is lost, soon; else when the next look
  // is due, and at least twice a second for a call that may overrun.
  std::chrono::milliseconds look_again_in() const override {
    if (lost_ || looking_) return 100ms;
    const auto due = std::max(last_look_ + kLookEvery, progress_->last() + kProvenFor);
    const auto in = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
    return std::clamp(in, std::chrono::milliseconds(0), std::chrono::milliseconds(500));
  }

  static bool same_controls(const Card& a, const Card& b) {
    if (a.controls.size() != b.controls.size()) return false;
    for (size_t i = 0; i < a.controls.size(); ++i) {
      if (a.controls[i].name != b.controls[i].name || a.controls[i].index != b.controls[i].index) return false;
    }
    return true;
  }
  void open_pcm_later(uint32_t instance, int32_t direction,
                      std::function<void(std::unique_ptr<PcmDevice>, int32_t)> done) override {
    if (lost_) return done(nullptr, kStuck);
    auto io = std::make_shared<std::pair<int32_t, std::unique_ptr<PcmDevice>>>(kStuck, nullptr);
    later([io, instance, direction, d = inner_] { io->second = d->open_pcm(instance, direction, io->first); },
          [this, io, done] {
            if (io->second) progress_->now();
            done(std::move(io->second), io->first);
          },
          [io](CardThread& thread) { thread.post([device = std::shared_ptr<PcmDevice>(std::move(io->second))] {}); });
  }

 private:
  // Events the device told of on the card's thread, for the core's side.
  // The card's thread may be in its next call meanwhile.
  struct Box {
    std::mutex mu;
    std::vector<std::pair<size_t, Control>> changed;
    std::optional<std::string> gone;
    std::atomic<bool> pending = false;  // a tell() is on its way
  };

  // A call on control `i`; a failure as of a device that went away is
  // looked into in the same trip, so that the answer knows whether it did.
  void control_later(size_t i, std::function<int32_t(CardModel&)> fn, std::function<void(int32_t)> done) {
    if (lost_) return done(kStuck);
    struct Io {
      int32_t rc = kStuck;
      Control control;
      std::optional<std::string> gone;
    };
    auto io = std::make_shared<Io>();
    later(
        [io, i, fn = std::move(fn), d = inner_] {
          io->rc = fn(*d);
          io->control = d->card().controls[i];
          if (fails_as_gone(io->rc)) io->gone = d->check_gone();
        },
        [this, io, i, done] {
          if (io->gone) lose(*io->gone);
          else if (io->rc >= 0) card_.controls[i] = std::move(io->control);
          done(io->rc);
        });
  }

  // Runs `work` on the card's thread, and `then` on the core's side after
  // it, once what the device told of meanwhile is told. No
  // answer comes for work that never returns (the card is lost by look()),
  // nor for a device that was lost and opened again meanwhile: then
  // `unwanted` lets go of what the work made, on the thread it was made on.
  void later(std::function<void()> work, std::function<void()> then,
             std::function<void(CardThread&)> unwanted = nullptr) {
    thread_->post([work = std::move(work), then = std::move(then), unwanted = std::move(unwanted), post = post_,
                   thread = thread_, opened = opened_, this] {
      work();
      post([then, unwanted, thread, opened, this] {
        if (opened != opened_) {
          if (unwanted) unwanted(*thread);
          return;
        }
        tell();
        then();
      });
    });
  }

  // What the device told of, now on the caller's thread.
  void tell() {
    std::vector<std::pair<size_t, Control>> changed;
    std::optional<std::string> gone;
    {
      std::lock_guard lock(box_->mu);
      box_->pending = false;
      changed.swap(box_->changed);
      gone.swap(box_->gone);
    }
    for (auto& [i, c] : changed) {
      card_.controls[i] = std::move(c);
      if (events_.changed) events_.changed(i);
    }
    if (gone) {
      lose(*gone);
      if (events_.gone) events_.gone(*gone);
    }
  }

  // The control device is let go of, so that it wakes the card's thread no
  // more; streams still open on the card keep their devices until closed.
  void lose(const std::string& why) {
    if (lost_) return;
    lost_ = why;
    release();
  }

  void release() { release_on(*thread_, inner_); }

  std::function<std::shared_ptr<CardModel>()> open_;
  std::function<std::optional<std::string>()> reach_;
  std::shared_ptr<CardThread> thread_;
  std::shared_ptr<CardThread> lookout_ = std::make_shared<CardThread>();
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::shared_ptr<CardModel> inner_;
  Card card_;  // the device's description and the values last seen, caller's side
  std::shared_ptr<Box> box_;  // filled on the card's thread, read on the core's side
  std::shared_ptr<DeviceSide> side_;  // where the streams opened now are served
  CardEvents events_;
  std::optional<std::string> lost_;
  bool looking_ = false;
  std::shared_ptr<std::optional<std::string>> look_;
  Clock::time_point last_look_{};
  std::shared_ptr<CardThread> reopening_;
  std::shared_ptr<std::shared_ptr<CardModel>> reopened_;
  Clock::time_point last_reopen_{};
  int unlike_ = 0;  // cards opened again in a row whose controls differ from the lost one's
  Post post_;
  Post stream_post_;
  uint64_t opened_ = 0;  // times the device was opened again
};

}  // namespace

std::shared_ptr<CardModel> guarded_card(std::function<std::shared_ptr<CardModel>()> open,
                                        std::function<std::optional<std::string>()> reach, const std::string& source) {
  auto thread = std::make_shared<CardThread>();
  auto opened = std::make_shared<std::pair<std::shared_ptr<CardModel>, std::exception_ptr>>();
  const bool done = thread->run(
      [opened, open] {
        try {
          opened->first = open();
        } catch (...) {
          opened->second = std::current_exception();
        }
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kOpenDeadline));
  if (!done) throw HostCardError(source + ": " + stuck_reason(kOpenDeadline));
  if (opened->second) std::rethrow_exception(opened->second);
  return std::make_shared<GuardedCard>(std::move(open), std::move(reach), std::move(thread),
                                       std::move(opened->first));
}

}  // namespace velgor::driver
