#include "host/guarded_card.h"

#include <cerrno>
#include <chrono>
#include <cstring>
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
// Looking costs a connection to the server: a few a second notice a
// server's end within a second, as one that is gone refuses at once. A look
// still unanswered after as long as any call into the plugin may take is a
// server that hangs; on a loaded machine connecting can take more than half
// a second, and a shorter deadline loses a card whose server runs. A stream
// the device moved frames for lately proves the server there: no look is
// due until it stops, nor while one opened lately (a connection of its own).
constexpr auto kLookEvery = 300ms;
constexpr auto kLookDeadline = CardThread::kCallDeadline;
constexpr auto kReopenEvery = 1s;
constexpr int kUnlikeTries = 5;
// What a stuck plugin gives: the ways a device that went away fails.
constexpr int32_t kStuck = -ENODEV;

std::string stuck_reason(std::chrono::milliseconds deadline) {
  return "its plugin did not answer within " + std::to_string(deadline.count()) + " ms";
}

// Objects a stuck thread may still use: kept for good, and reachable.
std::mutex abandoned_mu;
std::vector<std::shared_ptr<void>> abandoned;
void abandon(std::shared_ptr<void> p) {
  std::lock_guard lock(abandoned_mu);
  abandoned.push_back(std::move(p));
}

class WatchProxy;

// Lets go of a device: closed on the card's thread, after what is queued (it
// tells the proxy of its descriptors as it closes), or kept for good when the
// thread is stuck inside the plugin.
template <typename Device>
void release_on(CardThread& thread, std::shared_ptr<Device>& device,
                const std::shared_ptr<WatchProxy>& proxy) {
  if (!device) return;
  if (thread.stuck()) {
    abandon(proxy);
    return abandon(std::move(device));
  }
  thread.post([d = std::move(device), proxy]() mutable { d.reset(); });
}

// The event loop as the device sees it on the card's thread: what it asks
// is carried out on the caller's thread after the call (flush), and its
// descriptors' events reach the device through the card's thread again.
class WatchProxy final : public DescriptorWatch {
 public:
  // `deliver(fd, ready, events)`: hands one event of `fd` to the device.
  using Deliver = std::function<void(int fd, const Ready& ready, uint32_t events)>;

  void watch(int fd, uint32_t events, Ready ready) override {
    std::lock_guard lock(mu_);
    ops_.push_back({fd, true, events, std::move(ready)});
  }
  void unwatch(int fd) override {
    std::lock_guard lock(mu_);
    ops_.push_back({fd, false, 0, {}});
  }

  // On the caller's thread.
  void flush(DescriptorWatch* real, const Deliver& deliver) {
    std::vector<Op> ops;
    {
      std::lock_guard lock(mu_);
      ops.swap(ops_);
    }
    if (!real) return;
    for (Op& op : ops) {
      std::erase_if(fds_, [&](const Watched& w) { return w.fd == op.fd; });
      if (!op.add) {
        real->unwatch(op.fd);
        continue;
      }
      const int fd = op.fd;
      Watched w{fd, op.events, [deliver, fd, ready = std::move(op.ready)](uint32_t ev) { deliver(fd, ready, ev); }};
      real->watch(fd, w.events, w.on_real);
      fds_.push_back(std::move(w));
    }
  }
  // Keeps `fd` out of the real loop for a while, and takes it back in, as
  // the device last asked, unless it has let go of it meanwhile.
  void mute(DescriptorWatch* real, int fd) {
    if (real && find(fd)) real->unwatch(fd);
  }
  void unmute(DescriptorWatch* real, int fd) {
    if (const Watched* w = find(fd); real && w) real->watch(fd, w->events, w->on_real);
  }
  // Drops every descriptor from the real loop (lost, or closing).
  void clear(DescriptorWatch* real) {
    {
      std::lock_guard lock(mu_);
      ops_.clear();
    }
    if (real) for (const Watched& w : fds_) real->unwatch(w.fd);
    fds_.clear();
  }

 private:
  struct Op {
    int fd;
    bool add;
    uint32_t events;
    Ready ready;
  };
  struct Watched {
    int fd;
    uint32_t events;
    std::function<void(uint32_t)> on_real;
  };
  const Watched* find(int fd) const {
    for (const Watched& w : fds_) {
      if (w.fd == fd) return &w;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::vector<Op> ops_;
  std::vector<Watched> fds_;  // watched on the real loop; caller's thread only
};

// When a stream of the card was last opened or moved frames to or from its
// device; caller's thread only.
struct Progress {
  Clock::time_point last{};
};

// A PCM stream on the card's thread.
class GuardedPcm final : public PcmDevice {
 public:
  GuardedPcm(std::shared_ptr<CardThread> thread, std::shared_ptr<PcmDevice> inner, std::shared_ptr<Progress> progress)
      : thread_(std::move(thread)), inner_(std::move(inner)), proxy_(std::make_shared<WatchProxy>()),
        progress_(std::move(progress)) {}
  ~GuardedPcm() override {
    *alive_ = false;
    proxy_->clear(real_);
    release();
  }

  int32_t configure(DeviceSetup& setup) override {
    auto io = std::make_shared<std::pair<int32_t, DeviceSetup>>(kStuck, setup);
    if (!call([io, d = inner_] { io->first = d->configure(io->second); })) return kStuck;
    setup = io->second;
    frame_bytes_ = setup.frame_bytes;
    return io->first;
  }
  int32_t set_software(uint32_t avail_min, uint32_t start, uint32_t stop) override {
    return result([=, d = inner_] { return d->set_software(avail_min, start, stop); });
  }
  int32_t prepare() override { return result([d = inner_] { return d->prepare(); }); }
  int32_t start() override { return result([d = inner_] { return d->start(); }); }
  int32_t drop() override { return result([d = inner_] { return d->drop(); }); }
  int32_t pause(bool on) override { return result([on, d = inner_] { return d->pause(on); }); }
  int32_t status(DeviceStatus& out) override {
    auto io = std::make_shared<std::pair<int32_t, DeviceStatus>>(kStuck, DeviceStatus{});
    if (!call([io, d = inner_] { io->first = d->status(io->second); })) return kStuck;
    out = io->second;
    return io->first;
  }
  int64_t write(const std::byte* frames, uint64_t count) override {
    // A copy: a call that overruns may read it after this one returned.
    auto io = std::make_shared<std::pair<int64_t, std::vector<std::byte>>>(kStuck, std::vector<std::byte>());
    io->second.assign(frames, frames + frame_bytes_ * count);
    if (!call([io, count, d = inner_] { io->first = d->write(io->second.data(), count); })) return kStuck;
    if (io->first > 0) progress_->last = Clock::now();
    return io->first;
  }
  int64_t read(std::byte* frames, uint64_t count) override {
    auto io = std::make_shared<std::pair<int64_t, std::vector<std::byte>>>(kStuck, std::vector<std::byte>());
    io->second.resize(frame_bytes_ * count);
    if (!call([io, count, d = inner_] { io->first = d->read(io->second.data(), count); })) return kStuck;
    if (io->first > 0) {
      std::memcpy(frames, io->second.data(), size_t(io->first) * frame_bytes_);
      progress_->last = Clock::now();
    }
    return io->first;
  }
  // The stream hears of each event of the device's descriptors before the
  // device does (on_event): what the device would say of it comes too late.
  void watch(DescriptorWatch& watch, std::function<void()> ready) override {
    real_ = &watch;
    ready_ = std::move(ready);
    // The stream is being opened, and the card's thread may be busy with
    // another call: not waited for. What the device asks of the loop is
    // done after the stream's next call.
    if (inner_) thread_->post([d = inner_, proxy = proxy_] { d->watch(*proxy, [] {}); });
  }
  void arm(bool armed) override {
    call([armed, d = inner_] { d->arm(armed); });
  }
  int64_t batch(const Steps& steps) override {
    auto moved = std::make_shared<int64_t>(kStuck);
    if (!call([moved, steps, d = inner_] { *moved = steps(*d); })) return kStuck;
    if (*moved > 0) progress_->last = Clock::now();
    return *moved;
  }
  // On a thread of its own, so that neither the driver nor the card's other
  // streams wait while it plays out; left to itself should it never end.
  void finish(std::vector<std::byte> frames) override {
    proxy_->clear(real_);
    real_ = nullptr;
    if (thread_->stuck()) return;
    // The card's thread may still hold a call of this stream: the player
    // starts after it, and the closing request waits for neither.
    thread_->post([d = inner_, f = std::move(frames), proxy = proxy_]() mutable {
      auto player = std::make_shared<CardThread>();
      // The device tells the proxy of its descriptors as it closes.
      player->post(
          [d = std::move(d), f = std::move(f), proxy]() mutable {
            d->finish(std::move(f));
            d.reset();
          },
          std::chrono::hours(24));
    });
    inner_.reset();
  }

 private:
  // Runs `fn` on the card's thread, after the events the device has yet
  // to hear of; after it, what the device asked of the loop is done.
  bool call(std::function<void()> fn) {
    if (!inner_) return false;
    std::vector<Event> events;
    events.swap(events_);
    const bool done = thread_->run([events = std::move(events), fn = std::move(fn)] {
      for (const auto& [ready, ev] : events) ready(ev);
      fn();
    });
    if (!done) {
      proxy_->clear(real_);
      return false;
    }
    proxy_->flush(real_, [this](int, const DescriptorWatch::Ready& r, uint32_t ev) { on_event(r, ev); });
    return true;
  }
  int32_t result(std::function<int32_t()> fn) {
    auto rc = std::make_shared<int32_t>(kStuck);
    if (!call([rc, fn = std::move(fn)] { *rc = fn(); })) return kStuck;
    return *rc;
  }
  // A descriptor of the device has events: the stream wakes, and its first
  // call takes them to the device in the same trip (its status, move and
  // arming are one batch), or they go on their own when it makes none.
  void on_event(const DescriptorWatch::Ready& r, uint32_t ev) {
    events_.emplace_back(r, ev);
    const auto alive = alive_;
    // A copy: what it does may close this device.
    if (const auto ready = ready_) ready();
    if (*alive && !events_.empty()) call([] {});
  }
  void release() { release_on(*thread_, inner_, proxy_); }

  std::shared_ptr<CardThread> thread_;
  std::shared_ptr<PcmDevice> inner_;
  std::shared_ptr<WatchProxy> proxy_;
  std::shared_ptr<Progress> progress_;
  using Event = std::pair<DescriptorWatch::Ready, uint32_t>;
  std::vector<Event> events_;  // come on the caller's thread, for the device's next call
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  DescriptorWatch* real_ = nullptr;
  std::function<void()> ready_;
  size_t frame_bytes_ = 0;
};

class GuardedCard final : public CardModel {
 public:
  GuardedCard(std::function<std::shared_ptr<CardModel>()> open, std::function<std::optional<std::string>()> reach,
              std::shared_ptr<CardThread> thread, std::shared_ptr<CardModel> inner)
      : open_(std::move(open)), reach_(std::move(reach)), thread_(std::move(thread)), inner_(std::move(inner)),
        card_(inner_->card()),
        proxy_(std::make_shared<WatchProxy>()), box_(std::make_shared<Box>()) {}
  ~GuardedCard() override {
    proxy_->clear(real_);
    release();
  }

  const Card& card() const override { return card_; }

  void answer_through(Post post) override { post_ = std::move(post); }

  void refresh_later(size_t i, std::function<void(int32_t)> done) override {
    control_later(i, [i](CardModel& m) { return m.refresh(i); }, std::move(done));
  }
  void write_later(size_t i, std::vector<int64_t> values, std::vector<uint8_t> bytes,
                   std::function<void(int32_t)> done) override {
    control_later(
        i, [i, values = std::move(values), bytes = std::move(bytes)](CardModel& m) { return m.write(i, values, bytes); },
        std::move(done));
  }

  void attach(DescriptorWatch& watch, CardEvents events) override {
    real_ = &watch;
    events_ = std::move(events);
    later([d = inner_, proxy = proxy_, box = box_] {
      CardModel* m = d.get();
      d->attach(*proxy, CardEvents{[m, box](size_t i) {
                                     std::lock_guard lock(box->mu);
                                     box->changed.emplace_back(i, m->card().controls[i]);
                                   },
                                   [box](const std::string& why) {
                                     std::lock_guard lock(box->mu);
                                     box->gone = why;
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
    if (!looking_ && Clock::now() - std::max(last_look_, progress_->last) >= kLookEvery) {
      last_look_ = Clock::now();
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
      const auto opened = std::move(*reopened_);
      auto thread = std::move(reopening_);
      reopened_.reset();
      if (!opened) return false;
      // A server on its way up may not have its sink yet: the card it gives
      // has other controls. Such a card is taken only once it stays so.
      if (!same_controls(opened->card(), card_) && ++unlike_ < kUnlikeTries) {
        abandon_later(std::move(thread), opened);
        return false;
      }
      unlike_ = 0;
      proxy_->clear(real_);
      release();
      ++opened_;
      thread_ = std::move(thread);
      inner_ = opened;
      card_ = inner_->card();
      proxy_ = std::make_shared<WatchProxy>();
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

  static bool same_controls(const Card& a, const Card& b) {
    if (a.controls.size() != b.controls.size()) return false;
    for (size_t i = 0; i < a.controls.size(); ++i) {
      if (a.controls[i].name != b.controls[i].name || a.controls[i].index != b.controls[i].index) return false;
    }
    return true;
  }
  // A card opened and not taken is closed on its own thread.
  static void abandon_later(std::shared_ptr<CardThread> thread, std::shared_ptr<CardModel> card) {
    thread->post([c = std::move(card)]() mutable { c.reset(); });
  }

  void open_pcm_later(uint32_t instance, int32_t direction,
                      std::function<void(std::unique_ptr<PcmDevice>, int32_t)> done) override {
    if (lost_) return done(nullptr, kStuck);
    auto io = std::make_shared<std::pair<int32_t, std::shared_ptr<PcmDevice>>>(kStuck, nullptr);
    later([io, instance, direction, d = inner_] { io->second = d->open_pcm(instance, direction, io->first); },
          [this, io, done] {
            if (!io->second) return done(nullptr, io->first);
            progress_->last = Clock::now();
            done(std::make_unique<GuardedPcm>(thread_, std::move(io->second), progress_), io->first);
          },
          [io](CardThread& thread) { thread.post([device = std::move(io->second)] {}); });
  }

 private:
  // Events the device told of inside a call, told to the core after it.
  // The card's thread may be in its next call meanwhile.
  struct Box {
    std::mutex mu;
    std::vector<std::pair<size_t, Control>> changed;
    std::optional<std::string> gone;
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
  // it, once what the device asked of the loop and told of is done. No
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
        after_call();
        then();
      });
    });
  }

  void after_call() {
    proxy_->flush(real_, [this](int fd, const DescriptorWatch::Ready& r, uint32_t ev) { on_event(fd, r, ev); });
    tell();
  }

  // A level-triggered descriptor stays ready until the device has read it:
  // the loop leaves it alone while its event is with the card's thread.
  void on_event(int fd, const DescriptorWatch::Ready& r, uint32_t ev) {
    proxy_->mute(real_, fd);
    later([r, ev] { r(ev); }, [this, fd] { proxy_->unmute(real_, fd); });
  }

  // What the device told of, now on the caller's thread.
  void tell() {
    std::vector<std::pair<size_t, Control>> changed;
    std::optional<std::string> gone;
    {
      std::lock_guard lock(box_->mu);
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

  void lose(const std::string& why) {
    if (lost_) return;
    lost_ = why;
    proxy_->clear(real_);
  }

  void release() { release_on(*thread_, inner_, proxy_); }

  std::function<std::shared_ptr<CardModel>()> open_;
  std::function<std::optional<std::string>()> reach_;
  std::shared_ptr<CardThread> thread_;
  std::shared_ptr<CardThread> lookout_ = std::make_shared<CardThread>();
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::shared_ptr<CardModel> inner_;
  Card card_;  // the device's description and the values last seen, caller's side
  std::shared_ptr<WatchProxy> proxy_;
  std::shared_ptr<Box> box_;  // filled inside calls, read after them
  DescriptorWatch* real_ = nullptr;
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
