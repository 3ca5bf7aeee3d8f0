#include "core/device_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velgor::driver {
namespace {

// Device states beyond the library's, ALSA's numbers.
constexpr int32_t kDeviceSuspended = 7;
constexpr int32_t kDeviceDisconnected = 8;

void to_timespec(int64_t us, velgor_timespec& out) {
  out.tv_sec = int32_t(us / 1'000'000);
  out.tv_nsec = int32_t(us % 1'000'000 * 1000);
}

// What the library knows a device's failures by: the ways a device that went
// away fails are one, no device.
int32_t from_device(int32_t rc) { return fails_as_gone(rc) ? VELGOR_ENODEV : rc; }

bool stopped(const DeviceStatus& st) {
  return st.state == SND_PCM_STATE_XRUN || st.state == kDeviceSuspended || st.state == kDeviceDisconnected;
}

// The device's side of a look: its status, and a playback device that
// stopped on its own prepared again when `recover`, but one that reports an
// underrun left as it is when `plays_out`.
int32_t look(PcmDevice& d, bool recover, bool plays_out, uint32_t buffer_frames, DeviceStatus& st) {
  if (const int32_t rc = d.status(st); rc < 0) return rc;
  if (recover && ((st.state == SND_PCM_STATE_XRUN && !plays_out) || st.state == kDeviceSuspended)) {
    if (const int32_t rc = d.prepare(); rc < 0) return rc;
    st.state = SND_PCM_STATE_PREPARED;
    st.avail = buffer_frames;
    st.delay = 0;
  }
  return 0;
}

}  // namespace

DeviceStream::DeviceStream(std::unique_ptr<PcmDevice> device, const StreamCaps& caps, int32_t direction)
    : device_(std::move(device)), caps_(caps), direction_(direction) {}

DeviceStream::~DeviceStream() = default;

void DeviceStream::watch(DescriptorWatch& watch, std::function<void(int32_t failure)> moved) {
  moved_callback_ = std::move(moved);
  device_->watch(watch, [this] { on_device(); });
}

void DeviceStream::on_device() {
  {
    std::lock_guard lock(mu_);
    pump();
  }
  // A copy: what the callback does may end this stream (a closed one that
  // was playing out).
  if (const auto moved = moved_callback_) moved(failure());
}

void DeviceStream::fail(int32_t rc) {
  if (!failed_) failed_ = rc;
  arm();
}

// Playback moves while the ring holds frames; capture while it runs. Any
// other time the descriptors keep quiet, so an idle stream never wakes the
// loop.
void DeviceStream::arm() {
  const bool want = !failed_ && state_ == SND_PCM_STATE_RUNNING && (direction_ != 0 || fill() > 0);
  if (want != armed_) device_->arm(want);
  armed_ = want;
}

// A playback device is never left to stop by itself: a sound server's
// plugin counts its buffer empty once the server has the sound, not once it
// has played it, and stopping then cuts off what the server still holds.
// The stream has run dry when its ring is empty and the device says nothing
// is left to play; the device plays on (out what the server holds, then
// silence) until the client prepares or closes. One that stopped all the
// same (an xrun, a suspend) is prepared again as it is looked at.
bool DeviceStream::recovers() const {
  return direction_ == 0 && (state_ == SND_PCM_STATE_RUNNING || state_ == SND_PCM_STATE_PAUSED);
}

// A sound server's plugin says it ran out once the server has taken the last
// frames, not once it has played them: preparing the device then would take
// back what the server still plays. So a stream whose frames ran out leaves
// an underrun as it is; it has run dry, and its device is prepared when the
// client goes on.
bool DeviceStream::plays_out() const {
  return direction_ == 0 && state_ == SND_PCM_STATE_RUNNING && runs_dry_when_empty() && fill() == 0;
}

int32_t DeviceStream::refresh(DeviceStatus* out) {
  if (failed_) return failed_;
  DeviceStatus st;
  if (const int32_t rc = look(*device_, recovers(), plays_out(), device_setup_.buffer_frames, st); rc < 0) {
    fail(rc);
    return rc;
  }
  settle(st);
  if (out) *out = st;
  return failed_;
}

std::chrono::microseconds DeviceStream::device_time(int64_t frames) const {
  const int64_t rate = device_setup_.rate;
  return std::chrono::microseconds(rate > 0 ? std::max<int64_t>(0, frames) * 1'000'000 / rate : 0);
}

// `frames` of the device's more to play from now on.
void DeviceStream::plays_for(int64_t frames) {
  if (direction_ == 0) plays_until_ = std::chrono::steady_clock::now() + device_time(frames);
}

void DeviceStream::settle(const DeviceStatus& st) {
  plays_for(st.delay);
  looked_ = st;
  looked_at_ = std::chrono::steady_clock::now();
  if (state_ == SND_PCM_STATE_RUNNING || state_ == SND_PCM_STATE_PAUSED) {
    if (st.state == kDeviceDisconnected) return fail(-ENODEV);
    // Capture the device could not keep is lost: an overrun.
    if (direction_ != 0 && (st.state == SND_PCM_STATE_XRUN || st.state == kDeviceSuspended)) {
      state_ = SND_PCM_STATE_XRUN;
      arm();
    }
  }
  if (plays_out() && (st.state == SND_PCM_STATE_XRUN || (st.avail >= device_setup_.buffer_frames && st.delay <= 0))) {
    state_ = SND_PCM_STATE_XRUN;
    ran_dry_ = true;
    arm();
  }
}

// What a wake hands the device and what it finds there.
struct DeviceStream::Wake {
  bool playback = true;
  bool recover = false;
  bool plays_out = false;  // an underrun is left for the device to play out
  uint32_t buffer_frames = 0;
  uint32_t frame_bytes = 0;
  uint32_t worth = 1;     // playback: frames of room worth a write
  uint32_t low = 0;       // playback: with fewer than this left to play, any room is
  uint64_t pending = 0;   // playback: frames the ring holds; `frames` has the first of them
  uint64_t room = 0;      // capture: frames the ring has room for
  bool overrun_stops = false;     // capture: a full ring with more to read is an overrun
  std::vector<std::byte> frames;  // playback: to write; capture: what was read

  DeviceStatus st;
  uint64_t moved = 0;  // frames written, or read into `frames`
  bool overran = false;
  bool armed = false;  // what the device's descriptors were left at

  int64_t run(PcmDevice& d) {
    moved = 0;
    overran = false;
    int32_t rc = look(d, recover, plays_out, buffer_frames, st);
    const bool moves = rc == 0 && !stopped(st);
    if (moves) rc = playback ? play(d) : capture(d);
    armed = moves && rc == 0 && (playback ? moved < pending : !overran);
    d.arm(armed);
    return rc < 0 ? rc : int64_t(moved);
  }

  // A period of the device's own at a time: a sound server's plugin frees
  // its buffer a period at a time anyway. Less once the device has less
  // than a period left to play: a server may free less than a period and
  // then wait for it, running dry. One write even where the ring wraps:
  // each costs a sound server's plugin a wake-up of its own thread and of
  // the server.
  int32_t play(PcmDevice& d) {
    const bool due = st.avail >= worth || st.state == SND_PCM_STATE_PREPARED || st.delay < int64_t(low);
    if (const uint64_t n = std::min<uint64_t>(frames.size() / frame_bytes, st.avail); due && n > 0) {
      const int64_t w = d.write(frames.data(), n);
      // EAGAIN: the device took less room than it said.
      if (w < 0 && w != -EAGAIN) return int32_t(w);
      if (w > 0) moved = uint64_t(w);
    }
    return st.state == SND_PCM_STATE_PREPARED ? d.start() : 0;
  }

  // What the device has, as far as the ring has room. Beyond a full ring:
  // an overrun where the client stops there, else what does not fit is let
  // go, as a card whose stop threshold is beyond its buffer overwrites
  // nothing it has not read.
  int32_t capture(PcmDevice& d) {
    uint64_t n = st.avail;
    frames.resize(size_t(std::min(n, room)) * frame_bytes);
    while (n > 0 && moved < room) {
      const uint64_t asked = std::min(n, room - moved);
      const int64_t got = d.read(frames.data() + moved * frame_bytes, asked);
      if (got == -EAGAIN) return 0;
      if (got < 0) return int32_t(got);
      moved += uint64_t(got);
      n -= std::min(n, uint64_t(got));
      if (uint64_t(got) < asked) return 0;
    }
    if (n == 0) return 0;
    if (overrun_stops) {
      overran = true;
      d.drop();
      return 0;
    }
    std::vector<std::byte> rest(size_t(n) * frame_bytes);
    const int64_t got = d.read(rest.data(), n);
    return got < 0 && got != -EAGAIN ? int32_t(got) : 0;
  }
};

void DeviceStream::pump() {
  if (state_ != SND_PCM_STATE_RUNNING || failed_) return arm();
  if (!wake_) wake_ = std::make_unique<Wake>();
  Wake& w = *wake_;
  w.playback = direction_ == 0;
  w.recover = recovers();
  w.plays_out = plays_out();
  w.buffer_frames = device_setup_.buffer_frames;
  w.frame_bytes = hw_.frame_bytes();
  if (direction_ == 0) {
    w.worth = device_avail_min_;
    w.low = device_setup_.period_frames;
    w.pending = fill();
    // The device never takes more than its buffer.
    const uint64_t n = std::min<uint64_t>(fill(), device_setup_.buffer_frames);
    w.frames.resize(size_t(n) * w.frame_bytes);
    ring_.get(moved_, w.frames.data(), n);
  } else {
    w.room = ring_.frames() - fill();
    w.overrun_stops = stop() <= ring_.frames();
  }
  if (const int64_t rc = w.run(*device_); rc < 0) return fail(int32_t(rc));
  armed_ = w.armed;
  // Before the frames count: the status is from before they moved.
  settle(w.st);
  if (w.moved > 0) plays_for(std::max<int64_t>(0, w.st.delay) + int64_t(w.moved));
  if (direction_ != 0) ring_.put(moved_, w.frames.data(), w.moved);
  moved_ += w.moved;
  frames_moved_ += w.moved;
  if (w.overran) state_ = SND_PCM_STATE_XRUN;
  arm();
}

bool DeviceStream::handle(StreamRequest& r) {
  std::lock_guard lock(mu_);
  const bool park = serve(r);
  r.block.result = from_device(r.block.result);
  return park;
}

bool DeviceStream::serve(StreamRequest& r) {
  int32_t& result = r.block.result;
  switch (r.code) {
    case REQ_PCM_HW_REFINE: {
      snd_pcm_hw_params p;
      std::memcpy(&p, r.data.data(), sizeof p);
      result = hw_refine(p, caps_);
      if (result == 0) std::memcpy(r.data.data(), &p, sizeof p);
      break;
    }
    case REQ_PCM_HW_PARAMS: result = hw_params(r); break;
    case REQ_PCM_SW_PARAMS: result = sw_params(r); break;
    case REQ_PCM_PREPARE:
    case REQ_PCM_DROP: result = prepare_or_drop(r.code == REQ_PCM_PREPARE); break;
    case REQ_PCM_START: result = start(); break;
    case REQ_PCM_PAUSE:
    case REQ_PCM_RESUME: result = pause(r.code == REQ_PCM_PAUSE); break;
    case REQ_PCM_STATUS: result = status_record(r); break;
    case REQ_PCM_WRITE: result = write(r); break;
    case REQ_PCM_READ: result = read(r); break;
    case REQ_PCM_WAIT: {
      if (const auto now = wait_answered_now(wait_ready(), r)) {
        result = *now;
        break;
      }
      return true;  // the core sets the deadline from the block
    }
    default: r.status = wire::kStatusBadCommand; break;
  }
  return false;
}

DeviceStream::RingAnswer DeviceStream::serve_from_ring(StreamRequest& r, bool may_feed) {
  using enum RingAnswer;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock || failed_ || state_ != SND_PCM_STATE_RUNNING) return kNeedsDevice;
  int32_t& result = r.block.result;
  const bool writing = r.code == REQ_PCM_WRITE;
  const auto now = std::chrono::steady_clock::now();
  // Whether the device has well over a period yet to play: it cannot have
  // run dry, nor can it before the device side next looks.
  const bool plays_on = direction_ == 0 && device_setup_.rate > 0 &&
                        now + device_time(device_setup_.period_frames) < plays_until_;
  if (r.code == REQ_PCM_STATUS) {
    if (!plays_on) return kNeedsDevice;
    // What the device said at its last look, its delay less what played since.
    DeviceStatus st = looked_;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(plays_until_ - now).count();
    st.delay = left * int64_t(device_setup_.rate) / 1'000'000;
    st.now_us += std::chrono::duration_cast<std::chrono::microseconds>(now - looked_at_).count();
    put_status(r, st);
    result = 0;
    return kAnswered;
  }
  // A device that took the whole ring is not watched; a write to it needs
  // the device side unless the device surely plays on until that feeds it.
  const bool feeds = writing && may_feed && !armed_ && fill() == 0 && plays_on;
  if (!armed_ && !feeds) return kNeedsDevice;
  if (r.code == REQ_PCM_WAIT) {
    if (avail() < avail_min_) return kNeedsDevice;
    result = 0;
    return kAnswered;
  }
  if (!writing && r.code != REQ_PCM_READ) return kNeedsDevice;
  const int64_t asked = frames_asked(r, writing);
  if (asked <= 0) return kNeedsDevice;
  const uint64_t n = std::min<uint64_t>(uint64_t(asked), avail());
  if (!writing) r.data_back = 0;
  if (n == 0) {
    result = VELGOR_EAGAIN;
    return kAnswered;
  }
  if (writing) {
    ring_.put(appl_, r.data.data(), n);
  } else {
    ring_.get(appl_, r.data.data(), n);
    r.data_back = uint32_t(n * hw_.frame_bytes());
  }
  appl_ += n;
  result = int32_t(n * hw_.frame_bytes());
  return feeds ? kAnsweredFeedDevice : kAnswered;
}

int32_t DeviceStream::hw_params(StreamRequest& r) {
  if (state_ != SND_PCM_STATE_OPEN && state_ != SND_PCM_STATE_SETUP && state_ != SND_PCM_STATE_PREPARED) {
    return VELGOR_EBADFD;
  }
  snd_pcm_hw_params p;
  std::memcpy(&p, r.data.data(), sizeof p);
  HwSetup hw;
  if (hw_choose(p, caps_, hw) != 0) return VELGOR_EINVAL;
  const uint32_t period = std::max(1u, hw.rate / kDevicePeriodsPerSecond);
  DeviceSetup got{hw.format, hw.channels, hw.rate, period, period * kDevicePeriods};
  if (device_->configure(got) != 0) return VELGOR_EINVAL;
  // A device of one period (or less than asked) is fed once half of it is free.
  device_avail_min_ = std::max(1u, std::min(got.period_frames, got.buffer_frames / 2));
  const uint32_t stop_when_full = direction_ == 0 ? 0 : got.buffer_frames;
  if (const int32_t rc = device_->set_software(device_avail_min_, 0, stop_when_full); rc < 0) return rc;
  std::memcpy(r.data.data(), &p, sizeof p);
  hw_ = hw;
  device_setup_ = got;
  ring_.reset(hw.buffer_frames, hw.frame_bytes());
  appl_ = moved_ = 0;
  avail_min_ = 1;
  start_threshold_ = 1;
  stop_threshold_ = 0;
  failed_ = 0;
  state_ = SND_PCM_STATE_SETUP;
  arm();
  return 0;
}

int32_t DeviceStream::sw_params(StreamRequest& r) {
  if (state_ == SND_PCM_STATE_OPEN) return VELGOR_EBADFD;
  snd_pcm_sw_params p;
  std::memcpy(&p, r.data.data(), sizeof p);
  avail_min_ = std::max(1u, p.avail_min);
  start_threshold_ = p.start_threshold;
  stop_threshold_ = p.stop_threshold;
  return 0;
}

int32_t DeviceStream::prepare_or_drop(bool prepare) {
  if (state_ == SND_PCM_STATE_OPEN) return VELGOR_EBADFD;
  // A stream that ran dry left its device running, and a sound server may
  // still be playing its last frames: preparing the device would drop them,
  // so the frames written next go on behind them instead.
  DeviceStatus st;
  const bool plays_on = prepare && ran_dry_ && !failed_ && device_->status(st) == 0 &&
                        st.state == SND_PCM_STATE_RUNNING;
  const int32_t rc = plays_on ? 0 : prepare ? device_->prepare() : device_->drop();
  if (rc < 0) return rc;
  appl_ = moved_ = 0;
  failed_ = 0;
  ran_dry_ = false;
  state_ = prepare ? SND_PCM_STATE_PREPARED : SND_PCM_STATE_SETUP;
  arm();
  return 0;
}

// Playback hands the device what the ring holds and starts it; capture
// starts the device, which fills the ring from then on.
int32_t DeviceStream::start() {
  if (state_ != SND_PCM_STATE_PREPARED) return VELGOR_EBADFD;
  state_ = SND_PCM_STATE_RUNNING;
  if (direction_ != 0) {
    if (const int32_t rc = device_->start(); rc < 0) fail(rc);
  }
  pump();
  return failed_;
}

int32_t DeviceStream::pause(bool on) {
  if (state_ != (on ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PAUSED)) return VELGOR_EBADFD;
  if (failed_) return failed_;
  if (const int32_t rc = device_->pause(on); rc < 0) return rc;
  state_ = on ? SND_PCM_STATE_PAUSED : SND_PCM_STATE_RUNNING;
  pump();
  return failed_;
}

int64_t DeviceStream::frames_asked(const StreamRequest& r, bool writing) const {
  if ((direction_ == 0) != writing) return VELGOR_EINVAL;
  if (state_ == SND_PCM_STATE_OPEN) return VELGOR_EBADFD;
  const uint32_t bytes = uint32_t(r.block.byte_count);
  if (bytes % hw_.frame_bytes() != 0) return VELGOR_EINVAL;
  return bytes / hw_.frame_bytes();
}

int32_t DeviceStream::write(StreamRequest& r) {
  const int64_t asked = frames_asked(r, true);
  if (asked <= 0) return int32_t(asked);
  if (fill() == 0) refresh();  // it may have run dry
  if (failed_) return failed_;
  if (state_ == SND_PCM_STATE_XRUN) return VELGOR_EPIPE;
  if (state_ != SND_PCM_STATE_PREPARED && state_ != SND_PCM_STATE_RUNNING && state_ != SND_PCM_STATE_PAUSED) {
    return VELGOR_EBADFD;
  }
  const uint64_t n = std::min<uint64_t>(uint64_t(asked), avail());
  if (n == 0) return VELGOR_EAGAIN;
  ring_.put(appl_, r.data.data(), n);
  appl_ += n;
  if (state_ == SND_PCM_STATE_PREPARED && fill() >= start_threshold_) {
    start();
  } else if (!armed_) {
    // The device may have room now, or be running low. A watched one had
    // none at the last move and says when it has: asking it at every write
    // costs a sound server's plugin a round trip each time.
    pump();
  }
  if (failed_) return failed_;
  return int32_t(n * hw_.frame_bytes());
}

int32_t DeviceStream::read(StreamRequest& r) {
  r.data_back = 0;
  const int64_t asked = frames_asked(r, false);
  if (asked <= 0) return int32_t(asked);
  if (failed_) return failed_;
  if (state_ == SND_PCM_STATE_XRUN) return VELGOR_EPIPE;
  if (state_ == SND_PCM_STATE_PREPARED) start();
  if (failed_) return failed_;
  if (state_ != SND_PCM_STATE_RUNNING && state_ != SND_PCM_STATE_PAUSED) return VELGOR_EBADFD;
  const uint64_t n = std::min<uint64_t>(uint64_t(asked), avail());
  if (n == 0) return VELGOR_EAGAIN;
  ring_.get(appl_, r.data.data(), n);
  appl_ += n;
  r.data_back = uint32_t(n * hw_.frame_bytes());
  return int32_t(r.data_back);
}

int32_t DeviceStream::status_record(StreamRequest& r) {
  DeviceStatus st;
  if (const int32_t rc = refresh(&st); rc < 0) return rc;
  put_status(r, st);
  return 0;
}

// The client's view: its ring's room or data, and a delay of what the ring
// holds and the device has yet to play (or has captured for the ring).
void DeviceStream::put_status(StreamRequest& r, const DeviceStatus& st) const {
  snd_pcm_status out{};
  out.state = state_;
  to_timespec(st.trigger_us, out.trigger_tstamp);
  to_timespec(st.now_us, out.tstamp);
  if (state_ != SND_PCM_STATE_OPEN) {
    out.appl_ptr = uint32_t(appl_);
    out.hw_ptr = uint32_t(moved_);
    out.avail = uint32_t(avail());
    out.avail_max = out.avail;
    const bool running = state_ == SND_PCM_STATE_RUNNING || state_ == SND_PCM_STATE_PAUSED;
    out.delay = int32_t(fill() + uint64_t(running ? std::max<int64_t>(0, st.delay) : 0));
  }
  std::memcpy(r.data.data(), &out, sizeof out);
}

// What is left to play goes to the device at close, and it plays out on a
// thread of its own: a sound server's plugin returns from its drain once the
// server has played everything. A paused stream is let go, as ALSA's close
// does.
std::optional<std::vector<std::byte>> DeviceStream::close() {
  std::lock_guard lock(mu_);
  if (direction_ != 0 || failed_) return std::nullopt;
  // A stream that ran dry left its device running: what the server still
  // holds of its last frames plays out as well.
  const bool started = state_ == SND_PCM_STATE_RUNNING || (state_ == SND_PCM_STATE_XRUN && ran_dry_);
  if (!started && !(state_ == SND_PCM_STATE_PREPARED && fill() > 0)) return std::nullopt;
  std::vector<std::byte> rest(size_t(fill()) * hw_.frame_bytes());
  ring_.get(moved_, rest.data(), fill());
  moved_ = appl_;
  state_ = SND_PCM_STATE_SETUP;
  return rest;
}

std::optional<int32_t> DeviceStream::wait_result() {
  std::lock_guard lock(mu_);
  return wait_ready();
}

std::optional<int32_t> DeviceStream::wait_ready() {
  if (direction_ == 0 && state_ == SND_PCM_STATE_RUNNING && fill() == 0) refresh();  // it may have run dry
  if (failed_) return from_device(failed_);
  switch (state_) {
    case SND_PCM_STATE_XRUN: return VELGOR_EPIPE;
    case SND_PCM_STATE_OPEN:
    case SND_PCM_STATE_SETUP: return VELGOR_EBADFD;
    case SND_PCM_STATE_PAUSED: return std::nullopt;
    default: break;
  }
  if (avail() >= avail_min_) return 0;
  return std::nullopt;
}

}  // namespace velgor::driver
