#include "core/device_stream.h"

#include <cstring>

#include "core/hwrefine.h"

namespace velgor::driver {
namespace {

void to_timespec(int64_t us, velgor_timespec& out) {
  out.tv_sec = int32_t(us / 1'000'000);
  out.tv_nsec = int32_t(us % 1'000'000 * 1000);
}

// What the library knows a device's failures by: the ways a device that went
// away fails (a sound server that ended, a card unplugged) are one, no device.
int32_t from_device(int32_t rc) {
  switch (rc) {
    case -5:    // EIO
    case -6:    // ENXIO
    case -19:   // ENODEV
    case -25:   // ENOTTY
    case -104:  // ECONNRESET
    case -107:  // ENOTCONN
      return VELGOR_ENODEV;
    default: return rc;
  }
}

void pin(snd_pcm_hw_params& p, int param, uint32_t v) {
  snd_interval& i = p.intervals[param - SND_PCM_HW_PARAM_FIRST_INTERVAL];
  i.min = i.max = v;
  i.flags = 0;
}

}  // namespace

DeviceStream::DeviceStream(std::unique_ptr<PcmDevice> device, const StreamCaps& caps, int32_t direction)
    : device_(std::move(device)), caps_(caps), direction_(direction) {}

// A playback device is never left to stop by itself: a sound server's
// plugin counts its buffer empty once the server has the sound, not once it
// has played it, and stopping then cuts off what the server still holds.
// The stream has run dry when its buffer is empty and the device says
// nothing is left to play; the device plays on (out what the server holds,
// then silence) until the caller prepares or closes.
int32_t DeviceStream::status(DeviceStatus& st) {
  if (const int32_t rc = device_->status(st); rc < 0) return rc;
  if (direction_ == 0 && !dry_ && stop_on_dry_ && st.state == SND_PCM_STATE_RUNNING &&
      st.avail >= buffer_frames_ && st.delay <= 0) {
    dry_ = true;
  }
  if (dry_) st.state = SND_PCM_STATE_XRUN;
  return 0;
}

int32_t DeviceStream::state() {
  DeviceStatus st;
  const int32_t rc = status(st);
  return rc < 0 ? rc : st.state;
}

bool DeviceStream::handle(StreamRequest& r) {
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
      appl_ = 0;
      dry_ = false;
      result = device_->prepare();
      break;
    case REQ_PCM_DROP:
      dry_ = false;
      result = device_->drop();
      break;
    case REQ_PCM_START: result = device_->start(); break;
    case REQ_PCM_PAUSE:
    case REQ_PCM_RESUME: result = device_->pause(r.code == REQ_PCM_PAUSE); break;
    case REQ_PCM_STATUS: status_record(r); break;
    case REQ_PCM_WRITE:
    case REQ_PCM_READ: result = transfer(r); break;
    case REQ_PCM_WAIT: {
      if (const auto now = wait_answered_now(wait_result(), r)) {
        result = *now;
        break;
      }
      device_->arm(true);
      return true;  // the core sets the deadline from the block
    }
    default: r.status = wire::kStatusBadCommand; break;
  }
  return false;
}

int32_t DeviceStream::hw_params(StreamRequest& r) {
  const int32_t now = state();
  if (now < 0) return now;
  if (now != SND_PCM_STATE_OPEN && now != SND_PCM_STATE_SETUP && now != SND_PCM_STATE_PREPARED) return VELGOR_EBADFD;
  snd_pcm_hw_params p;
  std::memcpy(&p, r.data.data(), sizeof p);
  const snd_pcm_hw_params asked = p;
  HwSetup hw;
  if (hw_choose(p, caps_, hw) != 0) return VELGOR_EINVAL;
  DeviceSetup got{hw.format, hw.channels, hw.rate, hw.period_frames, hw.buffer_frames};
  if (device_->configure(got) != 0) return VELGOR_EINVAL;
  if (got.period_frames != hw.period_frames || got.buffer_frames != hw.buffer_frames) {
    // The device rounded: the record tells what it took.
    p = asked;
    pin(p, SND_PCM_HW_PARAM_PERIOD_SIZE, got.period_frames);
    pin(p, SND_PCM_HW_PARAM_BUFFER_SIZE, got.buffer_frames);
    if (hw_choose(p, caps_, hw) != 0) return VELGOR_EINVAL;
  }
  std::memcpy(r.data.data(), &p, sizeof p);
  frame_bytes_ = hw.frame_bytes();
  buffer_frames_ = got.buffer_frames;
  rate_ = got.rate;
  buffer_us_ = int64_t(uint64_t(got.buffer_frames) * 1'000'000 / std::max(1u, got.rate));
  appl_ = 0;
  dry_ = false;
  avail_min_ = 1;
  return 0;
}

int32_t DeviceStream::sw_params(StreamRequest& r) {
  snd_pcm_sw_params p;
  std::memcpy(&p, r.data.data(), sizeof p);
  const int32_t now = state();
  if (now < 0) return now;
  if (now == SND_PCM_STATE_OPEN) return VELGOR_EBADFD;
  // Playback stops when it has run dry (see status), so the device itself
  // never stops it.
  const uint32_t stop = p.stop_threshold == 0 ? buffer_frames_ : p.stop_threshold;
  const int32_t rc = device_->set_software(p.avail_min, p.start_threshold, direction_ == 0 ? 0 : stop);
  if (rc < 0) return rc;
  avail_min_ = std::max(1u, p.avail_min);
  stop_on_dry_ = stop <= buffer_frames_;
  return 0;
}

int32_t DeviceStream::transfer(StreamRequest& r) {
  const bool writing = r.code == REQ_PCM_WRITE;
  if (!writing) r.data_back = 0;
  if ((direction_ == 0) != writing) return VELGOR_EINVAL;
  if (frame_bytes_ == 0) return VELGOR_EBADFD;
  const uint32_t bytes = uint32_t(r.block.byte_count);
  if (bytes % frame_bytes_ != 0) return VELGOR_EINVAL;
  const uint64_t frames = bytes / frame_bytes_;
  if (frames == 0) return 0;
  if (state() == SND_PCM_STATE_XRUN) return VELGOR_EPIPE;
  const int64_t n = writing ? device_->write(r.data.data(), frames) : device_->read(r.data.data(), frames);
  if (n < 0) return int32_t(n);  // -11 full, -32 xrun, -77 not prepared: ALSA's own numbers
  if (n == 0) return VELGOR_EAGAIN;
  appl_ += uint64_t(n);
  if (!writing) r.data_back = uint32_t(uint64_t(n) * frame_bytes_);
  return int32_t(uint64_t(n) * frame_bytes_);
}

void DeviceStream::status_record(StreamRequest& r) {
  DeviceStatus st;
  snd_pcm_status out{};
  r.block.result = status(st);
  if (r.block.result < 0) return;
  out.state = st.state;
  to_timespec(st.trigger_us, out.trigger_tstamp);
  to_timespec(st.now_us, out.tstamp);
  out.appl_ptr = uint32_t(appl_);
  const int64_t hw = direction_ == 0 ? int64_t(appl_) - st.delay : int64_t(appl_) + st.delay;
  out.hw_ptr = uint32_t(std::max<int64_t>(0, hw));
  out.avail = uint32_t(st.avail);
  out.avail_max = out.avail;
  out.delay = int32_t(st.delay);
  std::memcpy(r.data.data(), &out, sizeof out);
}

bool DeviceStream::drain() {
  DeviceStatus st;
  if (direction_ != 0 || device_->status(st) < 0 || st.state != SND_PCM_STATE_RUNNING) return false;
  device_->arm(false);  // nobody waits on a closed stream
  const int32_t rc = device_->drain();
  return (rc == 0 || rc == VELGOR_EAGAIN) && draining_left_us();
}

std::optional<int64_t> DeviceStream::draining_left_us() {
  DeviceStatus st;
  if (device_->status(st) != 0 || st.state != SND_PCM_STATE_DRAINING) return std::nullopt;
  return std::max<int64_t>(0, st.delay) * 1'000'000 / std::max(1u, rate_);
}

std::optional<int32_t> DeviceStream::wait_result() {
  DeviceStatus st;
  std::optional<int32_t> done;
  if (const int32_t rc = status(st); rc < 0) {
    done = from_device(rc);
  } else if (st.state == SND_PCM_STATE_XRUN) {
    done = VELGOR_EPIPE;
  } else if (st.state == SND_PCM_STATE_OPEN || st.state == SND_PCM_STATE_SETUP) {
    done = VELGOR_EBADFD;
  } else if (st.state != SND_PCM_STATE_PAUSED && st.avail >= avail_min_) {
    done = 0;
  }
  if (done) device_->arm(false);
  return done;
}

}  // namespace velgor::driver
