// A stream on a host card's PCM device. The client's buffer, of the size
// and period it negotiated, is a ring in front of the device; the device
// runs with wide periods of its own and its clock paces the stream. Frames
// move between the two only when the device has a period of its own of
// room (playback) or data (capture), so a sound server's client inside the
// driver wakes a few times a second, not at every period of the client.
// The stream is served on its card's device side, but a write, read or wait
// that the ring alone answers, or a status while the device surely plays on,
// may be served from any thread meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/card_model.h"
#include "core/frame_ring.h"
#include "core/hwrefine.h"
#include "core/streams.h"

namespace velgor::driver {

class DeviceStream {
 public:
  DeviceStream(std::unique_ptr<PcmDevice> device, const StreamCaps& caps, int32_t direction);
  ~DeviceStream();
  // Watches the device's descriptors; `moved` is called after each wake of
  // the device, once what could move between the ring and the device has,
  // with failure() (0 while it works).
  void watch(DescriptorWatch& watch, std::function<void(int32_t failure)> moved);
  // Any stream request but open and close. true: a wait that must park.
  bool handle(StreamRequest& r);
  // From any thread: a write, read or wait answered from the ring alone,
  // while the device runs and is watched, so that its next wake moves what
  // this changed; a status, from the device's last look, while the device
  // surely plays on. With `may_feed`, also a write into a ring the device
  // emptied while the device still has well over a period to play: it
  // cannot have run dry, and the caller then has the device side feed()
  // the device. kNeedsDevice when the request needs the device (or the
  // device side is at work on the stream): handle() it there.
  enum class RingAnswer { kNeedsDevice, kAnswered, kAnsweredFeedDevice };
  RingAnswer serve_from_ring(StreamRequest& r, bool may_feed);
  // On the device side: moves what can move now, as a wake of the device does.
  void feed() { on_device(); }
  // The parked wait's answer, once there is one.
  std::optional<int32_t> wait_result();
  // At close: what a playback stream that runs, or was prepared with frames
  // in it, has yet to hand the device, for the device's finish() to play
  // out after what it holds; nothing when nothing is to play out.
  std::optional<std::vector<std::byte>> close();
  // The device, for the close to play out on (or let go of).
  std::unique_ptr<PcmDevice> release_device() { return std::move(device_); }
  // The device's failure once it failed (ALSA's number), else 0.
  int32_t failure() const {
    std::lock_guard lock(mu_);
    return failed_;
  }
  // Frames moved between the ring and the device since the stream opened: a
  // server's plugin that lost its server answers on, but takes nothing more
  // once its buffer is full.
  uint64_t frames_moved() const {
    std::lock_guard lock(mu_);
    return frames_moved_;
  }

  // The device's period and buffer asked for: wide periods, so that it
  // wakes about ten times a second, and a few of them.
  static constexpr uint32_t kDevicePeriodsPerSecond = 10;
  static constexpr uint32_t kDevicePeriods = 3;

 private:
  bool serve(StreamRequest& r);
  std::optional<int32_t> wait_ready();
  int32_t hw_params(StreamRequest& r);
  int32_t sw_params(StreamRequest& r);
  int32_t prepare_or_drop(bool prepare);
  int32_t start();
  int32_t pause(bool on);
  int32_t write(StreamRequest& r);
  int32_t read(StreamRequest& r);
  int32_t status_record(StreamRequest& r);
  void put_status(StreamRequest& r, const DeviceStatus& st) const;
  // The frames each request asks to move, or why none can.
  int64_t frames_asked(const StreamRequest& r, bool writing) const;

  // What one wake does on the device.
  struct Wake;

  // Moves what can move between the ring and the device, and keeps the
  // device's descriptors armed while more is to move.
  void pump();
  void fail(int32_t rc);
  void arm();
  // Whether a look at the device prepares a playback device that stopped
  // on its own (the stream says when it has run dry, not the device).
  bool recovers() const;
  // Whether an underrun the device reports is left for it to play out.
  bool plays_out() const;
  // A running playback stream whose ring and device ran dry is an underrun.
  // `st` gets the device's status when it was read.
  int32_t refresh(DeviceStatus* st = nullptr);
  // What the device's status means for the stream.
  void settle(const DeviceStatus& st);
  void plays_for(int64_t frames);
  // How long the device takes to play `frames`.
  std::chrono::microseconds device_time(int64_t frames) const;
  void on_device();

  uint64_t fill() const { return direction_ == 0 ? appl_ - moved_ : moved_ - appl_; }
  uint64_t avail() const { return direction_ == 0 ? ring_.frames() - fill() : fill(); }
  uint32_t stop() const { return stop_threshold_ ? stop_threshold_ : ring_.frames(); }
  // The client's stop threshold ends the stream once its ring is empty.
  bool runs_dry_when_empty() const { return stop() <= ring_.frames(); }

  // Held by the device side throughout its work on the stream, device calls
  // included: other threads only try it, so a plugin that hangs holds up
  // no one but the device side.
  mutable std::mutex mu_;
  std::unique_ptr<PcmDevice> device_;
  StreamCaps caps_;
  int32_t direction_;
  std::function<void(int32_t)> moved_callback_;
  int32_t state_ = SND_PCM_STATE_OPEN;
  int32_t failed_ = 0;
  bool armed_ = false;
  bool ran_dry_ = false;  // playback: the client's frames ran out, the device plays on

  HwSetup hw_;
  DeviceSetup device_setup_;
  uint32_t device_avail_min_ = 1;  // device frames of room or data worth a move
  FrameRing ring_;
  uint64_t appl_ = 0;   // frames the client moved since prepare
  uint64_t moved_ = 0;  // frames moved between the ring and the device since prepare
  uint32_t avail_min_ = 1;
  uint32_t start_threshold_ = 1;
  uint32_t stop_threshold_ = 0;  // 0: the buffer size
  uint64_t frames_moved_ = 0;
  // Playback: until when the device has frames to play, as its delay said
  // at the last look and what was written since.
  std::chrono::steady_clock::time_point plays_until_{};
  DeviceStatus looked_;  // the device's status at the last look, and when
  std::chrono::steady_clock::time_point looked_at_{};
  std::unique_ptr<Wake> wake_;  // the last wake's, its buffer used again
};

}  // namespace velgor::driver
