#include "core/streams.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>

#include "core/host_stream.h"
#include "core/frame_ring.h"
#include "core/hwrefine.h"
#include "core/wav.h"

namespace velgor::driver {
namespace {

// Formats the card's mixer can scale; others pass unscaled (or muted).
enum class Sample { S8, U8, S16, S32, F32, Other };

Sample sample_kind(uint32_t format) {
  switch (format) {
    case SND_PCM_FORMAT_S8: return Sample::S8;
    case SND_PCM_FORMAT_U8: return Sample::U8;
    case SND_PCM_FORMAT_S16_LE: return Sample::S16;
    case SND_PCM_FORMAT_S32_LE: return Sample::S32;
    case SND_PCM_FORMAT_FLOAT_LE: return Sample::F32;
    default: return Sample::Other;
  }
}

// Little-endian samples of type T, each times its channel's gain.
template <class T, class Gain>
void scale_each(std::byte* p, size_t samples, const Gain& gain) {
  for (size_t i = 0; i < samples; ++i) {
    T v;
    std::memcpy(&v, p + sizeof v * i, sizeof v);
    if constexpr (std::is_floating_point_v<T>) {
      v = T(v * gain(i));
    } else {
      v = T(std::llround(double(v) * gain(i)));
    }
    std::memcpy(p + sizeof v * i, &v, sizeof v);
  }
}

// Fields up to `serial` are fixed at open; the rest is covered by `mu`.
struct Stream {
  std::mutex mu;
  bool closed = false;  // gone from the streams: a request that still holds it fails
  int32_t id = 0;
  uint64_t connection = 0;
  uint64_t client = 0;
  uint32_t card = 0;
  uint32_t instance = 0;
  int32_t direction = 0;
  uint32_t slot = 0;    // 0, 1, 2: first, second, third stream open on the instance
  uint32_t serial = 0;  // streams opened so far, this one included: names its WAV file
  uint64_t generation = 0;  // of its card, at open
  int32_t state = SND_PCM_STATE_OPEN;

  HwSetup hw;
  uint32_t frame_bytes = 0;
  uint32_t avail_min = 1;
  uint32_t start_threshold = 1;
  uint32_t stop_threshold = 0;  // 0: the buffer size

  uint64_t appl = 0;  // frames the application has moved since prepare
  uint64_t hwp = 0;   // frames the device has moved since prepare
  Micros base_time = 0;  // while running: hwp was base_hw at base_time
  uint64_t base_hw = 0;
  Micros trigger_time = 0;
  uint64_t source_pos = 0;  // capture: frames taken from the source

  FrameRing ring;  // playback buffer
  // The card's mixer as it acts on each channel, set by the control side
  // when a control changes: the data path never reads the controls.
  std::vector<double> gains;
  bool unity = true;
  std::vector<std::byte> scaled;  // the samples as the mixer leaves them
  WavWriter wav;
  std::unique_ptr<OutputSink> sink;
  std::unique_ptr<HostStream> device;  // a host card's stream: its device side does the rest

  uint32_t buffer() const { return hw.buffer_frames; }
  uint32_t stop() const { return stop_threshold ? stop_threshold : buffer(); }
  uint64_t avail() const {
    return direction == SND_PCM_STREAM_PLAYBACK ? buffer() - (appl - hwp) : hwp - appl;
  }
};

void to_timespec(Micros t, velgor_timespec& out) {
  out.tv_sec = int32_t(t / 1'000'000);
  out.tv_nsec = int32_t(t % 1'000'000 * 1000);
}

// When a stream on the real clock next needs attention, if it runs.
std::optional<Micros> event_of(const Stream& s) {
  if (s.state != SND_PCM_STATE_RUNNING || s.hw.rate == 0) return std::nullopt;
  // The next position that matters, on the period grid as a card's period
  // interrupt sees it: the first boundary where avail_min is free (for a
  // waiter), and every boundary while outputs take the sound as it plays.
  // Off the grid only the buffer running dry (playback) or full (capture).
  // Nothing else: a waiter woken for every few frames would feed them in a
  // request each, and a boundary with nothing to do is a wake-up for nothing.
  const uint64_t period = std::max(1u, s.hw.period_frames);
  uint64_t target = s.direction == SND_PCM_STREAM_PLAYBACK ? std::max(s.appl, s.hwp + 1) : s.appl + s.stop();
  if (s.wav.is_open() || s.sink) target = std::min(target, (s.hwp / period + 1) * period);
  if (const uint64_t avail = s.avail(); avail < s.avail_min) {
    const uint64_t room_at = s.hwp + (s.avail_min - avail);
    target = std::min(target, (room_at + period - 1) / period * period);
  }
  const uint64_t ahead = target > s.base_hw ? target - s.base_hw : 0;
  return s.base_time + Micros((ahead * 1'000'000 + s.hw.rate - 1) / s.hw.rate);
}

}  // namespace

// Locks, in the only order they are taken: the core's owner's lock (the
// service's, or InProcessHost's) around every Streams call but serve_data,
// then `map_mu`, then one Stream's `mu`. serve_data takes no core lock.
// Only open and close change the map, with `map_mu` held exclusively.
struct Streams::Impl {
  Core& core;
  mutable std::shared_mutex map_mu;
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams;
  int32_t next_id = 1;
  uint32_t next_serial = 1;
  WavData capture;  // --capture-file, or empty: a test tone

  explicit Impl(Core& c) : core(c) {
    if (!c.config_.capture_file.empty()) capture = read_wav16(c.config_.capture_file);
  }

  bool free_clock() const { return core.config_.clock == ClockMode::Free; }
  const StreamCaps& caps_of(const Stream& s) const {
    const PcmInstance& p = core.model(s.card).card().pcms[s.instance];
    return s.direction == SND_PCM_STREAM_PLAYBACK ? p.playback : p.capture;
  }

  // --- the device side ---------------------------------------------------

  void start(Stream& s, Micros now) {
    s.state = SND_PCM_STATE_RUNNING;
    s.trigger_time = now;
    s.base_time = now;
    s.base_hw = s.hwp;
    advance(s, now);
  }

  uint64_t device_position(const Stream& s, Micros now) const {
    const Micros elapsed = std::max<Micros>(0, now - s.base_time);
    return s.base_hw + uint64_t((__int128)elapsed * s.hw.rate / 1'000'000);
  }

  void advance(Stream& s, Micros now) {
    if (s.state != SND_PCM_STATE_RUNNING) return;
    if (s.direction == SND_PCM_STREAM_PLAYBACK) {
      uint64_t target = free_clock() ? s.appl : device_position(s, now);
      const uint64_t to = std::min(target, s.appl);
      if (to > s.hwp) {
        play(s, s.hwp, to);
        s.hwp = to;
      }
      if (free_clock()) return;  // drains at once, so it never runs dry
      if (s.avail() >= s.stop()) {
        s.state = SND_PCM_STATE_XRUN;
      } else if (target > s.appl) {
        // Ran dry without stopping: the device idles until more comes.
        s.base_time = now;
        s.base_hw = s.hwp;
      }
    } else {
      const uint64_t cap = s.appl + s.buffer();
      s.hwp = free_clock() ? cap : std::min(device_position(s, now), cap);
      if (!free_clock() && s.avail() >= s.stop()) s.state = SND_PCM_STATE_XRUN;
    }
  }

  // Gain of one channel: the card's playback volumes and switches.
  double gain(const Stream& s, uint32_t channel) const {
    const Card& card = core.model(s.card).card();
    double g = 1.0;
    for (const Control& c : card.controls) {
      const bool main = c.index == 0 && (c.name == "Master Playback Volume" ||
                                         c.name == "PCM Playback Volume" ||
                                         c.name == "Master Playback Switch" ||
                                         c.name == "PCM Playback Switch");
      const bool send = c.name == "EMU10K1 PCM Send Volume" && c.index == s.slot;
      if (!main && !send) continue;
      if (send) {
        // Three groups of sends: mono, left, right. The loudest send of a
        // channel's group is what reaches the outputs.
        const uint32_t group = c.count / 3;
        if (group == 0) continue;
        const uint32_t first = group * (1 + channel % 2);
        int64_t loudest = 0;
        for (uint32_t k = first; k < first + group && k < c.count; ++k) loudest = std::max(loudest, c.value[k]);
        g *= c.max > 0 ? double(loudest) / double(c.max) : 0.0;
        continue;
      }
      const int64_t v = c.value[std::min(channel, c.count - 1)];
      if (c.type == ControlType::Boolean) {
        if (v == 0) g = 0.0;
      } else if (c.max > c.min) {
        g *= double(c.above_min(v)) / double(c.span());
      }
    }
    return g;
  }

  // Under the core's lock: the controls may be read.
  void set_gains(Stream& s) const {
    s.gains.resize(std::min(s.hw.channels, kMostGains));
    s.unity = true;
    for (uint32_t c = 0; c < s.gains.size(); ++c) {
      s.gains[c] = gain(s, c);
      s.unity = s.unity && s.gains[c] == 1.0;
    }
  }
  static constexpr uint32_t kMostGains = 32;

  // Frames [from, to) of the buffer reach the outputs, through the mixer.
  void play(Stream& s, uint64_t from, uint64_t to) {
    if (!s.wav.is_open() && !s.sink) return;
    while (from < to) {
      std::span<const std::byte> chunk = s.ring.piece(from, to - from);
      const uint64_t n = chunk.size() / s.frame_bytes;
      if (!s.unity) chunk = scale(s, chunk);
      if (s.wav.is_open()) s.wav.append(chunk);
      if (s.sink) s.sink->write(chunk, uint32_t(n));
      from += n;
    }
  }

  static std::span<const std::byte> scale(Stream& s, std::span<const std::byte> in) {
    s.scaled.assign(in.begin(), in.end());
    const uint32_t ch = s.hw.channels;
    const uint32_t bytes = s.hw.sample_bits / 8;
    const size_t samples = in.size() / bytes;
    std::byte* p = s.scaled.data();
    const auto gain_of = [&](size_t i) { return s.gains[std::min<size_t>(i % ch, kMostGains - 1)]; };
    switch (sample_kind(s.hw.format)) {
      case Sample::S16: scale_each<int16_t>(p, samples, gain_of); break;
      case Sample::S32: scale_each<int32_t>(p, samples, gain_of); break;
      case Sample::F32: scale_each<float>(p, samples, gain_of); break;
      case Sample::S8:
        for (size_t i = 0; i < samples; ++i) {
          p[i] = std::byte(uint8_t(int8_t(std::lround(int8_t(p[i]) * gain_of(i)))));
        }
        break;
      case Sample::U8:
        for (size_t i = 0; i < samples; ++i) {
          const int v = int(std::lround((int(p[i]) - 128) * gain_of(i)));
          p[i] = std::byte(uint8_t(v + 128));
        }
        break;
      case Sample::Other:
        // No scaling for these layouts; a muted channel is silent.
        for (size_t i = 0; i < samples; ++i) {
          if (gain_of(i) == 0.0) std::memset(p + i * bytes, 0, bytes);
        }
        break;
    }
    return s.scaled;
  }

  // Capture: `n` frames from the source into `out`.
  void record(Stream& s, std::byte* out, uint64_t n) {
    const uint32_t ch = s.hw.channels;
    const uint32_t bytes = s.hw.sample_bits / 8;
    const Sample kind = sample_kind(s.hw.format);
    for (uint64_t f = 0; f < n; ++f, ++s.source_pos) {
      for (uint32_t c = 0; c < ch; ++c) {
        int16_t v = 0;
        if (!capture.samples.empty() || !core.config_.capture_file.empty()) {
          const uint64_t frames = capture.channels ? capture.samples.size() / capture.channels : 0;
          if (s.source_pos < frames) v = capture.samples[s.source_pos * capture.channels + c % capture.channels];
        } else {
          const double t = double(s.source_pos) / s.hw.rate;
          v = int16_t(std::lround(8000.0 * std::sin(2.0 * M_PI * 440.0 * t)));
        }
        std::byte* p = out + (f * ch + c) * bytes;
        switch (kind) {
          case Sample::S16: std::memcpy(p, &v, 2); break;
          case Sample::S32: {
            const int32_t w = int32_t(uint32_t(uint16_t(v)) << 16);
            std::memcpy(p, &w, 4);
            break;
          }
          case Sample::F32: {
            const float w = float(v) / 32768.0f;
            std::memcpy(p, &w, 4);
            break;
          }
          case Sample::S8: *p = std::byte(uint8_t(v >> 8)); break;
          case Sample::U8: *p = std::byte(uint8_t((v >> 8) + 128)); break;
          case Sample::Other: std::memset(p, 0, bytes); break;
        }
      }
    }
  }

  // --- requests ----------------------------------------------------------

  // The request's stream when it is the connection's own; `map_mu` held.
  std::shared_ptr<Stream> owned(const StreamRequest& r) const {
    const auto it = streams.find(r.block.target);
    if (it == streams.end() || it->second->connection != r.connection) return nullptr;
    return it->second;
  }
  std::shared_ptr<Stream> find_owned(const StreamRequest& r) const {
    std::shared_lock map(map_mu);
    return owned(r);
  }

  // The direction's abilities when a stream of the request may open, or
  // why not; `used` gets the slots in use. `map_mu` held.
  int32_t may_open(const StreamRequest& r, const StreamCaps** caps_out, uint32_t* used) const {
    const int32_t card = r.block.target, dir = r.block.value, inst = r.block.device;
    if (card < 0 || size_t(card) >= core.card_count()) return VELGOR_ENODEV;
    if (dir != SND_PCM_STREAM_PLAYBACK && dir != SND_PCM_STREAM_CAPTURE) return VELGOR_EINVAL;
    const Card& desc = core.model(size_t(card)).card();
    if (inst < 0 || size_t(inst) >= desc.pcms.size()) return VELGOR_ENODEV;
    const PcmInstance& pcm = desc.pcms[size_t(inst)];
    const StreamCaps& caps = dir == SND_PCM_STREAM_PLAYBACK ? pcm.playback : pcm.capture;
    if (!caps.present || core.card_gone(size_t(card))) return VELGOR_ENODEV;
    *used = 0;  // bit per slot
    for (const auto& [id, s] : streams) {
      if (s->card == uint32_t(card) && s->instance == uint32_t(inst) && s->direction == dir) *used |= 1u << s->slot;
    }
    if (uint32_t(__builtin_popcount(*used)) >= caps.substreams) return VELGOR_EBUSY;
    *caps_out = &caps;
    return 0;
  }

  // Looks again: the card's device took its time, and the card may have
  // been lost or the last slot taken meanwhile.
  int32_t open(StreamRequest& r, std::unique_ptr<PcmDevice> device, std::shared_ptr<DeviceSide> side) {
    if (device && !side) side = core_side(core.watch_);
    const StreamCaps* found = nullptr;
    uint32_t used = 0;
    if (const int32_t why = may_open(r, &found, &used); why < 0) {
      // Let go of where it was opened: closing may call into its plugin.
      if (device) side->run([d = std::shared_ptr<PcmDevice>(std::move(device))] {});
      return why;
    }
    const StreamCaps& caps = *found;
    const int32_t card = r.block.target, dir = r.block.value, inst = r.block.device;
    uint32_t slot = 0;
    while (used >> slot & 1) ++slot;
    // Identifiers are positive and never name two live streams, also once
    // the counter has come round.
    while (streams.count(next_id)) next_id = next_id == INT32_MAX ? 1 : next_id + 1;
    const int32_t id = next_id;
    next_id = next_id == INT32_MAX ? 1 : next_id + 1;
    auto made = std::make_shared<Stream>();
    Stream& s = *made;
    s.id = id;
    s.connection = r.connection;
    s.client = core.connections_.at(r.connection).client;
    s.card = uint32_t(card);
    s.instance = uint32_t(inst);
    s.direction = dir;
    s.slot = slot;
    s.serial = next_serial++;
    s.generation = core.card_generation(size_t(card));
    if (device) {
      s.device = std::make_unique<HostStream>(std::move(side), std::move(device), caps, dir,
                                              [this, card = s.card](int32_t failure) { core.check_card(card, failure); });
    }
    streams.emplace(id, std::move(made));
    std::memcpy(r.data.data(), &id, 4);
    return 0;
  }

  int32_t hw_params(Stream& s, StreamRequest& r) {
    if (s.state != SND_PCM_STATE_OPEN && s.state != SND_PCM_STATE_SETUP &&
        s.state != SND_PCM_STATE_PREPARED) {
      return VELGOR_EBADFD;
    }
    snd_pcm_hw_params p;
    std::memcpy(&p, r.data.data(), sizeof p);
    HwSetup hw;
    if (hw_choose(p, caps_of(s), hw) != 0) return VELGOR_EINVAL;
    std::memcpy(r.data.data(), &p, sizeof p);
    s.hw = hw;
    s.frame_bytes = hw.frame_bytes();
    s.state = SND_PCM_STATE_SETUP;
    s.appl = s.hwp = 0;
    s.stop_threshold = 0;
    s.start_threshold = 1;
    s.avail_min = 1;
    if (s.direction == SND_PCM_STREAM_PLAYBACK) {
      s.ring.reset(hw.buffer_frames, s.frame_bytes);
      set_gains(s);
      open_outputs(s);
    }
    return 0;
  }

  void open_outputs(Stream& s) {
    const Config& cfg = core.config_;
    if (!cfg.record_dir.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "/card%u-pcm%u-%04u.wav", s.card, s.instance, s.serial);
      if (!s.wav.open(cfg.record_dir + name, s.hw.format, s.hw.channels, s.hw.rate)) {
        std::fprintf(stderr, "velgor-driver: cannot write %s%s: %s\n", cfg.record_dir.c_str(), name,
                     std::strerror(errno));
      }
    }
    s.sink.reset();
    if (core.output_factory_) {
      s.sink = core.output_factory_(OutputFormat{s.card, s.instance, s.hw.format, s.hw.channels, s.hw.rate});
    }
  }

  int32_t sw_params(Stream& s, StreamRequest& r) {
    if (s.state == SND_PCM_STATE_OPEN) return VELGOR_EBADFD;
    snd_pcm_sw_params p;
    std::memcpy(&p, r.data.data(), sizeof p);
    if (p.silence_threshold > s.buffer() || p.silence_size > s.buffer()) return VELGOR_EINVAL;
    s.avail_min = std::max(1u, p.avail_min);
    s.start_threshold = p.start_threshold;
    s.stop_threshold = p.stop_threshold;
    // The boundary the positions wrap at, as ALSA picks it: the buffer size
    // doubled while it fits 31 bits.
    uint64_t boundary = s.buffer();
    while (boundary * 2 <= 0x7FFFFFFFu - s.buffer()) boundary *= 2;
    p.boundary = uint32_t(boundary);
    std::memcpy(r.data.data(), &p, sizeof p);
    return 0;
  }

  // The frames a read or write moves now: the request's whole frames, at
  // most what the buffer has room for (or holds). 0: it asked for none;
  // otherwise negative: not whole frames, or nothing can move now.
  static int64_t frames_to_move(const Stream& s, const StreamRequest& r) {
    const uint32_t bytes = uint32_t(r.block.byte_count);
    if (bytes % s.frame_bytes != 0) return VELGOR_EINVAL;
    const uint64_t frames = bytes / s.frame_bytes;
    if (frames == 0) return 0;
    const uint64_t n = std::min(frames, s.avail());
    return n == 0 ? VELGOR_EAGAIN : int64_t(n);
  }

  int32_t write(Stream& s, StreamRequest& r, Micros now) {
    if (s.direction != SND_PCM_STREAM_PLAYBACK) return VELGOR_EINVAL;
    if (s.state == SND_PCM_STATE_XRUN) return VELGOR_EPIPE;
    if (s.state != SND_PCM_STATE_PREPARED && s.state != SND_PCM_STATE_RUNNING &&
        s.state != SND_PCM_STATE_PAUSED) {
      return VELGOR_EBADFD;
    }
    const int64_t movable = frames_to_move(s, r);
    if (movable <= 0) return int32_t(movable);
    const auto n = uint64_t(movable);
    s.ring.put(s.appl, r.data.data(), n);
    s.appl += n;
    if (s.state == SND_PCM_STATE_PREPARED && s.appl - s.hwp >= s.start_threshold) start(s, now);
    else advance(s, now);
    return int32_t(n * s.frame_bytes);
  }

  int32_t read(Stream& s, StreamRequest& r, Micros now) {
    r.data_back = 0;
    if (s.direction != SND_PCM_STREAM_CAPTURE) return VELGOR_EINVAL;
    if (s.state == SND_PCM_STATE_XRUN) return VELGOR_EPIPE;
    if (s.state == SND_PCM_STATE_PREPARED) start(s, now);
    if (s.state != SND_PCM_STATE_RUNNING && s.state != SND_PCM_STATE_PAUSED) return VELGOR_EBADFD;
    const int64_t movable = frames_to_move(s, r);
    if (movable <= 0) return int32_t(movable);
    const auto n = uint64_t(movable);
    record(s, r.data.data(), n);
    s.appl += n;
    r.data_back = uint32_t(n * s.frame_bytes);
    return int32_t(r.data_back);
  }

  void status(const Stream& s, StreamRequest& r, Micros now) const {
    snd_pcm_status st{};
    st.state = s.state;
    to_timespec(s.trigger_time, st.trigger_tstamp);
    to_timespec(now, st.tstamp);
    st.appl_ptr = uint32_t(s.appl);
    st.hw_ptr = uint32_t(s.hwp);
    const bool set_up = s.state != SND_PCM_STATE_OPEN;
    st.avail = set_up ? uint32_t(s.avail()) : 0;
    st.avail_max = st.avail;
    st.delay = set_up ? int32_t(s.direction == SND_PCM_STREAM_PLAYBACK ? s.appl - s.hwp : s.hwp - s.appl) : 0;
    std::memcpy(r.data.data(), &st, sizeof st);
  }

  // The wait's answer now, or nothing while it must go on waiting.
  std::optional<int32_t> ready(const Stream& s) const {
    switch (s.state) {
      case SND_PCM_STATE_XRUN: return VELGOR_EPIPE;
      case SND_PCM_STATE_OPEN:
      case SND_PCM_STATE_SETUP: return VELGOR_EBADFD;
      case SND_PCM_STATE_PAUSED: return std::nullopt;
      default: break;
    }
    if (s.avail() >= s.avail_min) return 0;
    return std::nullopt;
  }

  // `map_mu` held exclusively.
  void close(int32_t id) {
    const auto it = streams.find(id);
    if (it == streams.end()) return;
    Stream& s = *it->second;
    {
      std::lock_guard lock(s.mu);
      s.closed = true;
      s.wav.close();
      // What a player wrote is heard to its end, as ALSA's drain would have
      // it: a host device plays out its buffer after the stream is closed.
      if (s.device) s.device->close();
    }
    streams.erase(it);
  }

  // Closes the streams `pick` names; `map_mu` not held.
  template <class Pick>
  void close_if(Pick pick) {
    std::unique_lock map(map_mu);
    std::vector<int32_t> ids;
    for (const auto& [id, s] : streams) {
      if (pick(*s)) ids.push_back(id);
    }
    for (const int32_t id : ids) close(id);
  }

  // Calls `fn` on every stream under its lock; `map_mu` not held.
  template <class Fn>
  void each(Fn fn) const {
    std::shared_lock map(map_mu);
    for (const auto& [id, s] : streams) {
      std::lock_guard lock(s->mu);
      fn(*s);
    }
  }

  // Status, write, read and wait: whether the request parks (a wait), or
  // nothing for other requests.
  std::optional<bool> data_request(Stream& s, StreamRequest& r, Micros now);

};

Streams::Streams(Core& core) : impl_(std::make_unique<Impl>(core)) {}
Streams::~Streams() = default;

std::optional<bool> Streams::Impl::data_request(Stream& s, StreamRequest& r, Micros now) {
  int32_t& result = r.block.result;
  switch (r.code) {
    case REQ_PCM_STATUS:
      status(s, r, now);
      result = 0;
      return false;
    case REQ_PCM_WRITE: result = write(s, r, now); return false;
    case REQ_PCM_READ: result = read(s, r, now); return false;
    case REQ_PCM_WAIT: {
      if (const auto answer = wait_answered_now(ready(s), r)) {
        result = *answer;
        return false;
      }
      if (const int32_t timeout_ms = r.block.value; timeout_ms > 0) r.deadline = now + Micros{timeout_ms} * 1000;
      return true;
    }
    default: return std::nullopt;
  }
}

bool Streams::serve_data(StreamRequest& r) {
  Impl& m = *impl_;
  if (r.code != REQ_PCM_STATUS && r.code != REQ_PCM_WRITE && r.code != REQ_PCM_READ && r.code != REQ_PCM_WAIT) {
    return false;
  }
  const std::shared_ptr<Stream> s = m.find_owned(r);
  if (!s) return false;
  std::lock_guard lock(s->mu);
  if (s->closed) return false;
  if (s->device) {
    // A card lost, or come back since the stream opened, is the core's to answer.
    if (m.core.card_gone(s->card) || m.core.card_generation(s->card) != s->generation) return false;
    return s->device->serve_at_once(r);
  }
  const Micros now = m.core.now();
  m.advance(*s, now);
  const auto park = m.data_request(*s, r, now);
  if (!park || *park) return false;
  if (!m.free_clock()) r.next_event = event_of(*s);
  return true;
}

bool Streams::handle(StreamRequest& r) {
  Impl& m = *impl_;
  const Micros now = m.core.now();
  int32_t& result = r.block.result;
  if (r.code == REQ_PCM_CLOSE) {
    std::unique_lock map(m.map_mu);
    const std::shared_ptr<Stream> s = m.owned(r);
    // No result word: a stream that is not the caller's fails the request.
    if (!s) {
      result = VELGOR_EBADF;
      r.status = wire::kStatusGenFailure;
      return false;
    }
    {
      std::lock_guard lock(s->mu);
      m.advance(*s, now);
    }
    m.close(s->id);
    result = 0;
    return false;
  }
  const std::shared_ptr<Stream> s = m.find_owned(r);
  if (!s) {
    // Unknown, closed, or another connection's stream.
    result = VELGOR_EBADF;
    if (r.code == REQ_PCM_READ) r.data_back = 0;
    return false;
  }
  std::unique_lock lock(s->mu);
  if (s->device && (m.core.card_gone(s->card) || m.core.card_generation(s->card) != s->generation)) {
    r.block.result = VELGOR_ENODEV;
    if (r.code == REQ_PCM_READ) r.data_back = 0;
    return false;
  }
  if (s->device) {
    r.to_device = s->device.get();
    r.card = s->card;
    return false;
  }
  m.advance(*s, now);
  if (const auto park = m.data_request(*s, r, now)) return *park;
  switch (r.code) {
    case REQ_PCM_HW_REFINE: {
      // Asking what is possible changes nothing, so any state may ask.
      snd_pcm_hw_params p;
      std::memcpy(&p, r.data.data(), sizeof p);
      result = hw_refine(p, m.caps_of(*s));
      if (result == 0) std::memcpy(r.data.data(), &p, sizeof p);
      break;
    }
    case REQ_PCM_HW_PARAMS: result = m.hw_params(*s, r); break;
    case REQ_PCM_SW_PARAMS: result = m.sw_params(*s, r); break;
    case REQ_PCM_PREPARE:
    case REQ_PCM_DROP:
      // Both leave the buffer empty: prepared to run again, or set up.
      if (s->state == SND_PCM_STATE_OPEN) {
        result = VELGOR_EBADFD;
        break;
      }
      s->state = r.code == REQ_PCM_PREPARE ? SND_PCM_STATE_PREPARED : SND_PCM_STATE_SETUP;
      s->appl = s->hwp = 0;
      result = 0;
      break;
    case REQ_PCM_START:
    case REQ_PCM_PAUSE:
    case REQ_PCM_RESUME: {
      const int32_t from = r.code == REQ_PCM_START   ? SND_PCM_STATE_PREPARED
                           : r.code == REQ_PCM_PAUSE ? SND_PCM_STATE_RUNNING
                                                     : SND_PCM_STATE_PAUSED;
      if (s->state != from) {
        result = VELGOR_EBADFD;
        break;
      }
      if (r.code == REQ_PCM_PAUSE) {
        s->state = SND_PCM_STATE_PAUSED;
      } else if (r.code == REQ_PCM_START) {
        m.start(*s, now);
      } else {
        // The device goes on from where it stopped.
        s->state = SND_PCM_STATE_RUNNING;
        s->base_time = now;
        s->base_hw = s->hwp;
        m.advance(*s, now);
      }
      result = 0;
      break;
    }
    default: r.status = wire::kStatusBadCommand; break;
  }
  return false;
}

int32_t Streams::may_open(const StreamRequest& r) {
  std::shared_lock map(impl_->map_mu);
  const StreamCaps* caps = nullptr;
  uint32_t used = 0;
  return impl_->may_open(r, &caps, &used);
}

int32_t Streams::open(StreamRequest& r, std::unique_ptr<PcmDevice> device, std::shared_ptr<DeviceSide> side) {
  std::unique_lock map(impl_->map_mu);
  return impl_->open(r, std::move(device), std::move(side));
}

std::optional<int32_t> Streams::wait_result(int32_t stream_id, Micros) {
  std::shared_ptr<Stream> s;
  {
    std::shared_lock map(impl_->map_mu);
    const auto it = impl_->streams.find(stream_id);
    if (it == impl_->streams.end()) return VELGOR_EBADF;  // closed meanwhile (close-all)
    s = it->second;
  }
  std::lock_guard lock(s->mu);
  return impl_->ready(*s);
}

void Streams::close_connection(uint64_t connection) {
  impl_->close_if([&](const Stream& s) { return s.connection == connection; });
}

bool Streams::any_of_connection(uint64_t connection) const {
  std::shared_lock map(impl_->map_mu);
  for (const auto& [id, s] : impl_->streams) {
    if (s->connection == connection) return true;
  }
  return false;
}

void Streams::close_client(uint64_t client) {
  impl_->close_if([&](const Stream& s) { return s.client == client; });
}

void Streams::advance_to(Micros now) {
  impl_->each([&](Stream& s) { impl_->advance(s, now); });
}

void Streams::sync_recordings() {
  impl_->each([](Stream& s) { s.wav.sync(); });
}

void Streams::mixer_changed(uint32_t card) {
  impl_->each([&](Stream& s) {
    if (s.card == card && s.direction == SND_PCM_STREAM_PLAYBACK && s.state != SND_PCM_STATE_OPEN) {
      impl_->set_gains(s);
    }
  });
}

std::optional<Micros> Streams::next_event() const {
  std::optional<Micros> next;
  if (impl_->free_clock()) return next;
  impl_->each([&](const Stream& s) {
    const auto t = event_of(s);
    if (t && (!next || *t < *next)) next = t;
  });
  return next;
}

}  // namespace velgor::driver
