// One card as the driver core sees it, whoever holds its state: an emulated
// card keeps its values in memory, a host card (a real ALSA device) in the
// device. The core checks every request against the card's description and
// asks the model only for what only the model knows.
//
// Free of the library's record definitions, so that an implementation may
// include alsa-lib, whose kernel records share their names.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/card.h"
#include "core/watch.h"

namespace velgor::driver {

// One stream's settings as the device took them.
struct DeviceSetup {
  uint32_t format = 0;  // ALSA format code
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t period_frames = 0;
  uint32_t buffer_frames = 0;
  uint32_t frame_bytes = 0;  // set by the device
};

struct DeviceStatus {
  int32_t state = 0;  // the SND_PCM_STATE_* numbers, ALSA's own
  uint64_t avail = 0;
  int64_t delay = 0;
  uint64_t hw_ptr = 0;
  uint64_t appl_ptr = 0;
  int64_t trigger_us = 0;  // on the device's clock
  int64_t now_us = 0;
};

// A PCM stream opened on a host device. Every call answers at once (the
// device is opened non-blocking); results are 0, a count, or a negative
// errno as ALSA gives it.
class PcmDevice {
 public:
  virtual ~PcmDevice() = default;
  // Applies format, channels and rate exactly and period and buffer as near
  // as the device allows; `setup` says what it took.
  virtual int32_t configure(DeviceSetup& setup) = 0;
  // Thresholds 0: the device never starts by itself (start() does), or
  // never stops by itself when it runs dry.
  virtual int32_t set_software(uint32_t avail_min, uint32_t start_threshold, uint32_t stop_threshold) = 0;
  virtual int32_t prepare() = 0;
  virtual int32_t start() = 0;
  virtual int32_t drop() = 0;
  virtual int32_t pause(bool on) = 0;
  virtual int32_t status(DeviceStatus& out) = 0;
  // Frames moved, -EAGAIN when there is no room (data), or an error.
  virtual int64_t write(const std::byte* frames, uint64_t count) = 0;
  virtual int64_t read(std::byte* frames, uint64_t count) = 0;
  // Watches the device's descriptors: `ready` is called when the device may
  // have room or data. `armed` false keeps them quiet (nobody waits), so an
  // idle stream never wakes the loop.
  virtual void watch(DescriptorWatch& watch, std::function<void()> ready) = 0;
  virtual void arm(bool armed) = 0;
  // At close: plays `frames` after what the device holds, starting it if it
  // never started, and returns once all of it has played. May take as long
  // as the sound lasts, so it runs on a thread of its own: detach() first.
  virtual void finish(std::vector<std::byte> frames) = 0;
  // Stops watching the device's descriptors: it moves to another thread.
  virtual void detach() {}
};

// What a host card tells the core between requests.
struct CardEvents {
  std::function<void(size_t control)> changed;  // a value changed outside the driver
  std::function<void(const std::string& why)> gone;  // the device went away
};

// The ways a device fails when it went away (a sound server that ended, a
// card unplugged).
constexpr bool fails_as_gone(int32_t rc) {
  switch (rc) {
    case -EIO:
    case -ENXIO:
    case -ENODEV:
    case -ENOTTY:
    case -ECONNRESET:
    case -ENOTCONN:
      return true;
    default: return false;
  }
}

// Runs a function on the core's side (its owner's thread, under the core's
// lock) soon after; callable from any thread, it never blocks.
using Post = std::function<void(std::function<void()>)>;

// Where a card's stream devices are called and their descriptors watched:
// a host card's own thread, or the core's side itself for a card whose
// devices answer at once.
class DeviceSide {
 public:
  virtual ~DeviceSide() = default;
  // Runs `work` there, after what was handed over before. Never blocks.
  // Work that can no longer run (a thread stuck inside a plugin) is kept,
  // never let go of: what it holds may be what the plugin is stuck in.
  virtual void run(std::function<void()> work) = 0;
  // From there: runs `fn` on the core's side, soon, or now when that is here.
  virtual void to_core(std::function<void()> fn) = 0;
  // What watches the devices' descriptors there; none: nothing does.
  virtual DescriptorWatch* watch() = 0;
  // A stream there showed its server is there: its device took or gave
  // frames, or took its configuration.
  virtual void proven() {}
  // Whether run() hands the work to a thread of its own, so that it may be
  // called from any thread without the core's lock.
  virtual bool apart() const { return true; }
};

class CardModel {
 public:
  virtual ~CardModel() = default;
  // Information, controls (with the values last seen) and PCM instances.
  virtual const Card& card() const = 0;
  // Reads control `i` from where the card keeps it into card().controls[i]:
  // 1 when it differed from what was seen, 0 when not, or a negative errno.
  // A card that keeps its values itself has nothing to read.
  virtual int32_t refresh(size_t) { return 0; }
  // Stores values already checked against the control's description:
  // 1 when that changed the control, 0 when not, or a negative errno (then
  // nothing was written).
  virtual int32_t write(size_t, const std::vector<int64_t>&, const std::vector<uint8_t>&) { return -ENOTSUP; }

  // The core makes every call that may reach a device through these forms.
  // A card whose device answers at once answers in place, through the plain
  // calls. A host card's plugin may block inside any call (a sound server
  // that hangs): it makes the call off the caller's thread and gives `done`
  // its answer later through the Post it was given (answer_through). A call
  // that never comes back gets no answer: the card is lost (look()).
  virtual void refresh_later(size_t i, std::function<void(int32_t)> done) { done(refresh(i)); }
  virtual void write_later(size_t i, std::vector<int64_t> values, std::vector<uint8_t> bytes,
                           std::function<void(int32_t)> done) {
    done(write(i, values, bytes));
  }
  virtual void check_gone_later(std::function<void(std::optional<std::string>)> done) { done(check_gone()); }
  virtual void open_pcm_later(uint32_t instance, int32_t direction,
                              std::function<void(std::unique_ptr<PcmDevice>, int32_t)> done) {
    int32_t error = 0;
    auto device = open_pcm(instance, direction, error);
    done(std::move(device), error);
  }
  virtual void answer_through(Post) {}
  // Host cards: the Post for the answers of their streams' requests, which
  // may run them at once on the card's thread (under the owner's lock).
  virtual void answer_streams_through(Post) {}
  // Host cards: where the streams opened now are served; nothing for the
  // core's side.
  virtual std::shared_ptr<DeviceSide> device_side() { return nullptr; }
  // Host cards: starts telling of outside changes through the event loop.
  virtual void attach(DescriptorWatch&, CardEvents) {}
  // Host cards, after a request on the card failed as it fails when the
  // device went away (fails_as_gone): looks again, and says why when it is
  // gone; nothing when it is still there (a device may fail so for a
  // moment: EIO on hardware). Once gone, it watches nothing any more.
  virtual std::optional<std::string> check_gone() { return std::nullopt; }
  // Host cards, a few times a second on the core's clock (on_watch()), and
  // never blocking: look whether the device is still there (the answer
  // comes at a later call) and say why once it is gone.
  virtual std::optional<std::string> look() { return std::nullopt; }
  // Host cards, once lost, on the same clock: open the device again now and
  // then, never blocking; true once it is back, with card() as it now is.
  virtual bool come_back() { return false; }
  virtual bool on_watch() const { return false; }
  // How soon the card wants look() or come_back() called again: a card with
  // nothing due for a while lets the core's clock sleep.
  virtual std::chrono::milliseconds look_again_in() const { return std::chrono::milliseconds(100); }
  // Host cards: the stream of instance `instance` and direction (0 playback,
  // 1 capture) on the device, or a negative errno in `error`. Emulated
  // cards give nothing and the core runs the stream on its own clock.
  virtual std::unique_ptr<PcmDevice> open_pcm(uint32_t instance, int32_t direction, int32_t& error) {
    (void)instance;
    (void)direction;
    error = 0;
    return nullptr;
  }
};

// A card from a card file or the built-in one: its state is the card itself.
class EmulatedCard final : public CardModel {
 public:
  explicit EmulatedCard(Card card) : card_(std::move(card)) {}
  const Card& card() const override { return card_; }
  int32_t write(size_t i, const std::vector<int64_t>& values, const std::vector<uint8_t>& bytes) override;

 private:
  Card card_;
};

}  // namespace velgor::driver
