#include "service/alsa_output.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "host/card_thread.h"

namespace velgor::driver {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the device's own buffer holds, and as much again in the queue ahead
// of it: a monitor a second late at worst.
constexpr unsigned kDeviceLatencyUs = 500000;
constexpr uint32_t kQueuedMs = 500;
// How long one job feeds the device before it lets go; with one batch of
// the queue's size written after it, well within the call deadline.
constexpr auto kFeedSlice = 250ms;

// Of one output device, across its streams.
struct DeviceState {
  std::string name;
  // Streams whose thread is stuck in a call to the device: while there are
  // any, the device is taken to hang and new streams get no output (each
  // would leave one more thread behind).
  std::atomic<int> hung{0};
};

// One stream's output, shared by the caller and the stream's thread.
struct SinkState {
  std::shared_ptr<DeviceState> device;
  OutputFormat format;
  uint32_t frame_bytes = 0;
  size_t most_queued = 0;  // bytes

  std::mutex mu;
  std::vector<std::byte> queued;
  bool feeding = false;  // a feed job is posted or running
  bool failed = false;   // no more output for this stream
  bool in_call = false;  // the thread is inside alsa-lib
  bool counted_hung = false;
  snd_pcm_t* pcm = nullptr;  // the thread's alone

  void log(const char* what) const {
    std::fprintf(stderr, "velgor-driver: ALSA output %s for card %u, instance %u: %s\n", device->name.c_str(),
                 format.card, format.instance, what);
  }

  // On the thread: takes what is queued, and marks the call it makes.
  std::vector<std::byte> take() {
    std::lock_guard lock(mu);
    std::vector<std::byte> batch;
    batch.swap(queued);
    in_call = !failed;
    return batch;
  }
  // On the thread: a call to the device begins.
  void enter() {
    std::lock_guard lock(mu);
    in_call = true;
  }
  // On the thread: the call has come back.
  void back() {
    std::lock_guard lock(mu);
    in_call = false;
    if (counted_hung) {
      counted_hung = false;
      --device->hung;
    }
  }
  void fail(const char* why) {
    std::string line = std::string(why) + "; no more output for this stream";
    log(line.c_str());
    std::lock_guard lock(mu);
    failed = true;
  }

  void open() {
    enter();
    int rc = snd_pcm_open(&pcm, device->name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    // Opened without blocking, so that a busy hw: device refuses at once;
    // written with blocking, so that the device sets the pace.
    if (rc >= 0) rc = snd_pcm_nonblock(pcm, 0);
    if (rc >= 0) {
      rc = snd_pcm_set_params(pcm, snd_pcm_format_t(format.format), SND_PCM_ACCESS_RW_INTERLEAVED, format.channels,
                              format.rate, 1, kDeviceLatencyUs);
    }
    back();
    if (rc < 0) {
      log(snd_strerror(rc));
      std::lock_guard lock(mu);
      failed = true;
    }
  }

  // On the thread; false once the stream's output has failed.
  bool play(const std::vector<std::byte>& batch) {
    const std::byte* p = batch.data();
    auto left = snd_pcm_uframes_t(batch.size() / frame_bytes);
    bool recovered = false;
    while (left > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm, p, left);
      if (n < 0 && !recovered) {
        recovered = true;  // an underrun, or a suspend, is had once in a row
        n = snd_pcm_recover(pcm, int(n), 1);
        if (n >= 0) continue;
      }
      if (n < 0) {
        fail(snd_strerror(int(n)));
        return false;
      }
      p += size_t(n) * frame_bytes;
      left -= snd_pcm_uframes_t(n);
      recovered = false;
    }
    return true;
  }

  // On the thread: writes what is queued for a slice of time.
  void feed() {
    const auto until = Clock::now() + kFeedSlice;
    for (;;) {
      const std::vector<std::byte> batch = take();
      if (batch.empty() || failed_now()) {
        back();
        break;
      }
      const bool ok = play(batch);
      back();
      if (!ok || Clock::now() >= until) break;
    }
    std::lock_guard lock(mu);
    feeding = false;  // the caller's next write posts another
  }

  // On the thread, last: plays out what is left and closes the device.
  void close() {
    const std::vector<std::byte> rest = take();
    enter();
    if (!failed_now() && play(rest)) snd_pcm_drain(pcm);
    if (pcm) snd_pcm_close(pcm);
    back();
  }

  bool failed_now() {
    std::lock_guard lock(mu);
    return failed;
  }
};

class AlsaSink final : public OutputSink {
 public:
  explicit AlsaSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {
    thread_.post([s = state_] { s->open(); });
  }
  // Never waits: a stuck thread keeps the state, and closes the device if
  // its call ever comes back.
  ~AlsaSink() override {
    thread_.post([s = state_] { s->close(); });
  }

  void write(std::span<const std::byte> frames, uint32_t frame_count) override {
    if (gave_up_) return;
    SinkState& s = *state_;
    std::lock_guard lock(s.mu);
    if (!s.failed && thread_.stuck()) {
      s.failed = true;
      if (s.in_call) {
        s.counted_hung = true;
        ++s.device->hung;
      }
      s.log("no answer within 2 s; no more output for this stream");
    }
    if (s.failed) {
      gave_up_ = true;
      return;
    }
    // The newest frames are dropped when the device is behind: the
    // stream's timing is the card's, not the device's.
    const size_t room = (s.most_queued - s.queued.size()) / s.frame_bytes;
    const size_t bytes = std::min<size_t>(frame_count, room) * s.frame_bytes;
    s.queued.insert(s.queued.end(), frames.begin(), frames.begin() + ptrdiff_t(bytes));
    if (!s.feeding && !s.queued.empty()) {
      s.feeding = true;
      thread_.post([st = state_] { st->feed(); });
    }
  }

 private:
  std::shared_ptr<SinkState> state_;
  CardThread thread_;
  bool gave_up_ = false;  // the caller's alone
};

}  // namespace

std::string probe_alsa_output(const std::string& device) {
  const auto why = std::make_shared<std::string>();
  CardThread thread;
  const bool answered = thread.run([device, why] {
    snd_pcm_t* pcm = nullptr;
    const int rc = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (rc < 0) {
      *why = snd_strerror(rc);
      return;
    }
    snd_pcm_close(pcm);
  });
  if (!answered) {
    // The thread is inside the plugin, which may have loaded libraries of
    // its own: their teardown at exit must not run under it.
    std::fprintf(stderr, "velgor-driver: cannot open the ALSA device \"%s\": it did not answer within 2 s\n",
                 device.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return *why;
}

OutputFactory alsa_output(const std::string& device) {
  auto state = std::make_shared<DeviceState>();
  state->name = device;
  return [state](const OutputFormat& f) -> std::unique_ptr<OutputSink> {
    auto sink = std::make_shared<SinkState>();
    sink->device = state;
    sink->format = f;
    const int bits = snd_pcm_format_physical_width(snd_pcm_format_t(f.format));
    if (bits <= 0 || f.channels == 0) {
      sink->log("a format it cannot play");
      return nullptr;
    }
    if (state->hung > 0) {
      sink->log("the device has not answered since a call past 2 s; no output for this stream");
      return nullptr;
    }
    sink->frame_bytes = uint32_t(bits / 8) * f.channels;
    sink->most_queued = size_t(f.rate) * kQueuedMs / 1000 * sink->frame_bytes;
    return std::make_unique<AlsaSink>(std::move(sink));
  };
}

}  // namespace velgor::driver
