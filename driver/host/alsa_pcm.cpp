#include "host/alsa_pcm.h"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

namespace velgor::driver {
namespace {

// The library fills every period the buffer may hold, so the buffer offered
// is the latency a player gets: a sound server's (seconds) is cut to what
// the emulated cards offer, a quarter of a second at 48 kHz stereo.
constexpr uint64_t kBufferBytesCap = 64 * 1024;
// A server frees room in its own steps, not before the clock says it may.
constexpr uint64_t kShortestNapUs = 1000;
constexpr uint32_t kRatesTried[] = {8000,  11025, 16000, 22050, 32000,  44100,
                                    48000, 88200, 96000, 176400, 192000};

int64_t micros(const snd_htimestamp_t& t) { return int64_t(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000; }

class AlsaPcm final : public PcmDevice {
 public:
  AlsaPcm(snd_pcm_t* pcm, std::string name) : pcm_(pcm), name_(std::move(name)) {}
  ~AlsaPcm() override {
    detach();
    if (nap_fd_ >= 0) close(nap_fd_);
    snd_pcm_close(pcm_);
  }

  void detach() override {
    if (!watch_) return;
    for (const pollfd& p : fds_) watch_->unwatch(p.fd);
    if (nap_fd_ >= 0) watch_->unwatch(nap_fd_);
    watch_ = nullptr;
    ready_ = nullptr;
  }

  int32_t configure(DeviceSetup& s) override {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = s.period_frames, buffer = s.buffer_frames;
    int rc = snd_pcm_hw_params_any(pcm_, hw);
    if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm_, hw, snd_pcm_format_t(s.format));
    if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm_, hw, s.channels);
    if (rc >= 0) rc = snd_pcm_hw_params_set_rate(pcm_, hw, s.rate, 0);
    if (rc >= 0) rc = snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    if (rc >= 0) rc = snd_pcm_hw_params(pcm_, hw);
    if (rc < 0) {
      std::fprintf(stderr, "velgor-driver: ALSA PCM \"%s\" refuses format %u, %u channels, %u Hz, period %u, buffer %u: %s\n",
                   name_.c_str(), s.format, s.channels, s.rate, s.period_frames, s.buffer_frames, snd_strerror(rc));
      return -EINVAL;
    }
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    s.period_frames = uint32_t(period);
    s.buffer_frames = uint32_t(buffer);
    s.frame_bytes = uint32_t(snd_pcm_frames_to_bytes(pcm_, 1));
    rate_ = s.rate;
    return 0;
  }

  int32_t set_software(uint32_t avail_min, uint32_t start_threshold, uint32_t stop_threshold) override {
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    int rc = snd_pcm_sw_params_current(pcm_, sw);
    snd_pcm_uframes_t never = 0;
    snd_pcm_sw_params_get_boundary(sw, &never);
    if (rc >= 0) rc = snd_pcm_sw_params_set_avail_min(pcm_, sw, std::max(1u, avail_min));
    if (rc >= 0) rc = snd_pcm_sw_params_set_start_threshold(pcm_, sw, start_threshold ? start_threshold : never);
    if (rc >= 0) rc = snd_pcm_sw_params_set_stop_threshold(pcm_, sw, stop_threshold ? stop_threshold : never);
    if (rc >= 0) rc = snd_pcm_sw_params(pcm_, sw);
    if (rc >= 0) avail_min_ = std::max(1u, avail_min);
    return rc;
  }

  int32_t prepare() override { return snd_pcm_prepare(pcm_); }
  int32_t start() override { return snd_pcm_start(pcm_); }
  int32_t drop() override { return snd_pcm_drop(pcm_); }
  int32_t pause(bool on) override { return snd_pcm_pause(pcm_, on ? 1 : 0); }

  int32_t status(DeviceStatus& out) override {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
    snd_pcm_status_t* st;
    snd_pcm_status_alloca(&st);
    if (const int rc = snd_pcm_status(pcm_, st); rc < 0) return rc;
    out.state = int32_t(snd_pcm_status_get_state(st));
    if (avail < 0 && avail != -EPIPE && avail != -ESTRPIPE) return int32_t(avail);
    out.avail = avail >= 0 ? uint64_t(avail) : snd_pcm_status_get_avail(st);
    out.delay = snd_pcm_status_get_delay(st);
    snd_htimestamp_t t;
    snd_pcm_status_get_trigger_htstamp(st, &t);
    out.trigger_us = micros(t);
    snd_pcm_status_get_htstamp(st, &t);
    out.now_us = micros(t);
    return 0;
  }

  int64_t write(const std::byte* frames, uint64_t count) override {
    return snd_pcm_writei(pcm_, frames, count);
  }
  int64_t read(std::byte* frames, uint64_t count) override { return snd_pcm_readi(pcm_, frames, count); }

  // Blocking from here on: it waits for room, and the drain for the sound
  // to end (a sound server's plugin plays out what the server holds).
  void finish(std::vector<std::byte> frames) override {
    snd_pcm_nonblock(pcm_, 0);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_get_params(pcm_, &buffer, &period);
    // Starts at the first frame, and runs until its buffer is empty.
    if (snd_pcm_sw_params_current(pcm_, sw) >= 0) {
      snd_pcm_sw_params_set_start_threshold(pcm_, sw, 1);
      snd_pcm_sw_params_set_stop_threshold(pcm_, sw, buffer);
      snd_pcm_sw_params(pcm_, sw);
    }
    const size_t frame_bytes = size_t(snd_pcm_frames_to_bytes(pcm_, 1));
    const std::byte* p = frames.data();
    for (snd_pcm_uframes_t left = frames.size() / frame_bytes; left > 0;) {
      const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, p, left);
      if (n == -EPIPE || n == -ESTRPIPE) {
        if (snd_pcm_prepare(pcm_) < 0) return;
        continue;
      }
      if (n < 0) return;
      p += size_t(n) * frame_bytes;
      left -= snd_pcm_uframes_t(n);
    }
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN) {
      // The server ran out before the close: a sound server's plugin says so
      // once the server has taken the last frames, not once it has played
      // them, and closing now would take back what it still plays. Nothing
      // is left to drain; the device holds at most its buffer.
      if (rate_ > 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(uint64_t(buffer) * 1'000'000 / rate_));
      }
      return;
    }
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    snd_pcm_drain(pcm_);
  }

  void watch(DescriptorWatch& watch, std::function<void()> ready) override {
    watch_ = &watch;
    ready_ = std::move(ready);
    const int n = snd_pcm_poll_descriptors_count(pcm_);
    if (n <= 0) return;
    fds_.resize(size_t(n));
    snd_pcm_poll_descriptors(pcm_, fds_.data(), unsigned(n));
    nap_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (nap_fd_ >= 0) watch_->watch(nap_fd_, POLLIN, [this](uint32_t) { wake_up(); });
    arm(false);
  }

  void arm(bool armed) override {
    if (!watch_ || armed_ == armed) return;
    armed_ = armed;
    if (!armed) nap(0);
    listen(armed);
  }

 private:
  void listen(bool on) {
    for (const pollfd& p : fds_) {
      watch_->watch(p.fd, on ? uint32_t(p.events) & (POLLIN | POLLOUT | POLLPRI) : 0u,
                    [this, fd = p.fd](uint32_t revents) { on_ready(fd, revents); });
    }
  }

  void on_ready(int fd, uint32_t revents) {
    for (pollfd& p : fds_) p.revents = p.fd == fd ? short(revents) : 0;
    unsigned short ev = 0;
    // Lets the plugin take its wake-up, and says what the device is ready for.
    snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), unsigned(fds_.size()), &ev);
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      // Gone for good (the server ended): a hung-up descriptor would wake
      // the loop for ever.
      for (const pollfd& p : fds_) watch_->unwatch(p.fd);
      fds_.clear();
    } else if (!(ev & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL))) {
      // A sound server's plugin keeps its descriptor readable while it has
      // less room (or data) than it wakes for: listening on would spin.
      // Until that much should be there, the clock wakes the device instead.
      const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
      if (avail >= 0 && uint64_t(avail) < avail_min_ && rate_ > 0) {
        listen(false);
        return nap((avail_min_ - uint64_t(avail)) * 1'000'000 / rate_);
      }
    }
    // A copy: what it does may close this device.
    if (const auto ready = ready_) ready();
  }

  // Sets (or with 0 clears) the wake-up `us` from now.
  void nap(uint64_t us) {
    if (nap_fd_ < 0) return;
    itimerspec t{};
    if (us > 0) {
      us = std::max<uint64_t>(us, kShortestNapUs);
      t.it_value.tv_sec = time_t(us / 1'000'000);
      t.it_value.tv_nsec = long(us % 1'000'000 * 1000);
    }
    timerfd_settime(nap_fd_, 0, &t, nullptr);
  }

  void wake_up() {
    uint64_t expirations;
    if (::read(nap_fd_, &expirations, sizeof expirations) < 0) return;
    if (armed_) listen(true);
  }

  snd_pcm_t* pcm_;
  std::string name_;
  DescriptorWatch* watch_ = nullptr;
  std::function<void()> ready_;
  std::vector<pollfd> fds_;
  bool armed_ = true;  // so that the first arm(false) sets the descriptors up
  int nap_fd_ = -1;    // a timer that stands in for descriptors that would spin
  uint32_t rate_ = 0;
  uint64_t avail_min_ = 1;
};

uint32_t clamp32(uint64_t v) { return uint32_t(std::min<uint64_t>(v, 16u << 20)); }

}  // namespace

StreamCaps alsa_stream_caps(const std::string& name, snd_pcm_stream_t direction, uint32_t max_channels) {
  StreamCaps caps;
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), direction, SND_PCM_NONBLOCK) < 0) return caps;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
      snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0) {
    snd_pcm_close(pcm);
    return caps;
  }
  snd_pcm_format_mask_t* formats;
  snd_pcm_format_mask_alloca(&formats);
  snd_pcm_hw_params_get_format_mask(hw, formats);
  caps.formats = 0;
  int narrowest = 0, widest = 0;  // physical bits of a sample
  for (int f = 0; f < 64; ++f) {
    if (!snd_pcm_format_mask_test(formats, snd_pcm_format_t(f))) continue;
    const int bits = snd_pcm_format_physical_width(snd_pcm_format_t(f));
    if (bits <= 0 || bits % 8 != 0) continue;
    caps.formats |= uint64_t{1} << f;
    narrowest = narrowest ? std::min(narrowest, bits) : bits;
    widest = std::max(widest, bits);
  }
  unsigned cmin = 0, cmax = 0, rmin = 0, rmax = 0, pmin = 0, pmax = 0;
  int dir = 0;
  snd_pcm_uframes_t psmin = 0, psmax = 0, bsmax = 0;
  snd_pcm_hw_params_get_channels_min(hw, &cmin);
  snd_pcm_hw_params_get_channels_max(hw, &cmax);
  snd_pcm_hw_params_get_rate_min(hw, &rmin, &dir);
  snd_pcm_hw_params_get_rate_max(hw, &rmax, &dir);
  snd_pcm_hw_params_get_period_size_min(hw, &psmin, &dir);
  snd_pcm_hw_params_get_period_size_max(hw, &psmax, &dir);
  snd_pcm_hw_params_get_buffer_size_max(hw, &bsmax);
  snd_pcm_hw_params_get_periods_min(hw, &pmin, &dir);
  snd_pcm_hw_params_get_periods_max(hw, &pmax, &dir);
  // Rates: a device that takes every common rate takes the range; else the
  // ones it takes.
  std::vector<uint32_t> rates;
  bool every = true;
  for (const uint32_t r : kRatesTried) {
    if (r < rmin || r > rmax) continue;
    if (snd_pcm_hw_params_test_rate(pcm, hw, r, 0) == 0) rates.push_back(r);
    else every = false;
  }
  snd_pcm_close(pcm);
  if (caps.formats == 0 || cmin == 0) return caps;
  caps.present = true;
  caps.min_channels = cmin;
  caps.max_channels = std::max(cmin, std::min(cmax, max_channels));
  caps.rate_min = std::max(rmin, 4000u);
  caps.rate_max = std::min(rmax, 192000u);
  if (!every) caps.rates = rates;
  // Byte bounds that hold for every format and channel count the device
  // takes: the device's own limits are in frames of each setup.
  const uint64_t small_frame = uint64_t(narrowest / 8) * cmin;
  const uint64_t big_frame = uint64_t(widest / 8) * caps.max_channels;
  caps.buffer_bytes_max = clamp32(std::min<uint64_t>(uint64_t(bsmax) * small_frame, kBufferBytesCap));
  caps.period_bytes_min = clamp32(std::max<uint64_t>(1, uint64_t(psmin) * big_frame));
  caps.period_bytes_max = clamp32(std::min<uint64_t>(uint64_t(psmax) * small_frame, caps.buffer_bytes_max));
  if (caps.period_bytes_min > caps.period_bytes_max) caps.period_bytes_min = caps.period_bytes_max;
  caps.periods_min = std::max(pmin, 1u);
  caps.periods_max = std::max(caps.periods_min, std::min(pmax, 1024u));
  return caps;
}

std::vector<PcmInstance> alsa_pcm_instances(snd_ctl_t* ctl, const std::string& ctl_name,
                                            std::vector<std::string>& pcm_names) {
  std::vector<PcmInstance> out;
  const auto add = [&](const std::string& pcm_name, const std::string& shown, uint32_t substreams,
                       uint32_t max_channels) {
    PcmInstance inst;
    inst.name = shown;
    inst.playback = alsa_stream_caps(pcm_name, SND_PCM_STREAM_PLAYBACK, max_channels);
    inst.capture = alsa_stream_caps(pcm_name, SND_PCM_STREAM_CAPTURE, max_channels);
    inst.playback.substreams = inst.capture.substreams = substreams;
    if (!inst.playback.present && !inst.capture.present) return;
    out.push_back(std::move(inst));
    pcm_names.push_back(pcm_name);
  };
  if (ctl_name.rfind("hw:", 0) == 0) {
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_set_device(info, unsigned(dev));
      snd_pcm_info_set_subdevice(info, 0);
      std::string shown = "PCM " + std::to_string(dev);
      uint32_t subs = 1;
      for (const auto stream : {SND_PCM_STREAM_PLAYBACK, SND_PCM_STREAM_CAPTURE}) {
        snd_pcm_info_set_stream(info, stream);
        if (snd_ctl_pcm_info(ctl, info) < 0) continue;
        shown = snd_pcm_info_get_name(info);
        subs = std::max(subs, snd_pcm_info_get_subdevices_count(info));
      }
      add(ctl_name + "," + std::to_string(dev), shown, std::min(subs, 3u), 32);
    }
  } else {
    // A sound server or plugin mixes for the desktop: stereo, as its sink.
    add(ctl_name, ctl_name, 3, 2);
  }
  return out;
}

std::unique_ptr<PcmDevice> open_alsa_pcm(const std::string& name, int32_t direction, int32_t& error) {
  snd_pcm_t* pcm = nullptr;
  const auto stream = direction == 0 ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
  error = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (error < 0) {
    std::fprintf(stderr, "velgor-driver: cannot open the ALSA PCM \"%s\": %s\n", name.c_str(), snd_strerror(error));
    return nullptr;
  }
  error = 0;
  return std::make_unique<AlsaPcm>(pcm, name);
}

}  // namespace velgor::driver
