#include "core/host_stream.h"

#include <optional>
#include <thread>

#include "core/device_stream.h"

namespace velgor::driver {

struct HostStream::Served {
  Served(std::shared_ptr<DeviceSide> s, std::unique_ptr<PcmDevice> device, const StreamCaps& caps, int32_t direction,
         std::function<void(int32_t)> f)
      : side(std::move(s)), stream(std::make_unique<DeviceStream>(std::move(device), caps, direction)),
        failed(std::move(f)) {}

  std::shared_ptr<DeviceSide> side;
  std::unique_ptr<DeviceStream> stream;
  std::function<void(int32_t)> failed;
  struct Waiting {
    CarriedRequest request;
    Answer answered;
  };
  std::optional<Waiting> waiting;
  uint64_t moved_seen = 0;
  int32_t failure_told = 0;

  void answer(CarriedRequest r, Answer answered) {
    side->to_core([r = std::move(r), answered = std::move(answered)]() mutable { answered(std::move(r)); });
  }

  void serve(CarriedRequest r, Answer answered) {
    // The core answered the wait before (its timeout), or this is the wait.
    waiting.reset();
    StreamRequest view{0, r.code, r.block, r.data, r.data_back};
    const bool waits = stream->handle(view);
    r.block = view.block;
    r.data_back = view.data_back;
    r.status = view.status;
    // A sound server's plugin sets a stream up with the server itself. Not
    // a prepare: one that lost its server prepares on, as a player that
    // ran dry goes on.
    if (r.code == REQ_PCM_HW_PARAMS && r.block.result == 0) side->proven();
    note_progress();
    if (waits) {
      waiting = Waiting{std::move(r), std::move(answered)};
      return;
    }
    answer(std::move(r), std::move(answered));
  }

  // Frames the ring took for a device that is not watched.
  void feed() {
    if (stream) stream->feed();
  }

  // After the device's descriptors woke it and it moved what it could.
  void on_device() {
    note_progress();
    if (const int32_t f = stream->failure(); f && f != failure_told) {
      failure_told = f;
      side->to_core([failed = failed, f] { failed(f); });
    }
    if (!waiting) return;
    if (const auto result = stream->wait_result()) {
      Waiting w = std::move(*waiting);
      waiting.reset();
      w.request.block.result = *result;
      answer(std::move(w.request), std::move(w.answered));
    }
  }

  void note_progress() {
    if (stream->frames_moved() == moved_seen) return;
    moved_seen = stream->frames_moved();
    side->proven();
  }

  // The device plays out what is left on a thread of its own, left to
  // itself should it never end (a server that hangs while it drains).
  void close() {
    waiting.reset();
    if (!stream) return;
    if (auto rest = stream->close()) {
      std::unique_ptr<PcmDevice> device = stream->release_device();
      device->detach();
      std::thread([device = std::move(device), rest = std::move(*rest)]() mutable {
        device->finish(std::move(rest));
        device.reset();
      }).detach();
    }
    stream.reset();
  }
};

HostStream::HostStream(std::shared_ptr<DeviceSide> side, std::unique_ptr<PcmDevice> device, const StreamCaps& caps,
                       int32_t direction, std::function<void(int32_t)> failed)
    : side_(std::move(side)),
      served_(std::make_shared<Served>(side_, std::move(device), caps, direction, std::move(failed))) {
  side_->run([served = served_] {
    // The device's callback holds what it calls until the close lets go of
    // the device.
    if (DescriptorWatch* watch = served->side->watch()) {
      served->stream->watch(*watch, [s = served.get()](int32_t) { s->on_device(); });
    }
  });
}

HostStream::~HostStream() { close(); }

void HostStream::handle_later(CarriedRequest r, Answer answered) {
  side_->run([served = served_, r = std::move(r), answered = std::move(answered)]() mutable {
    served->serve(std::move(r), std::move(answered));
  });
}

bool HostStream::serve_at_once(StreamRequest& r) {
  if (!served_) return false;
  using enum DeviceStream::RingAnswer;
  const auto answer = served_->stream->serve_from_ring(r, side_->apart());
  // Queued before any close of the stream, which runs there after it.
  if (answer == kAnsweredFeedDevice) side_->run([served = served_] { served->feed(); });
  return answer != kNeedsDevice;
}

void HostStream::close() {
  if (!served_) return;
  side_->run([served = std::move(served_)] { served->close(); });
}

namespace {

class CoreSide final : public DeviceSide {
 public:
  explicit CoreSide(DescriptorWatch* watch) : watch_(watch) {}
  void run(std::function<void()> work) override { work(); }
  void to_core(std::function<void()> fn) override { fn(); }
  DescriptorWatch* watch() override { return watch_; }
  bool apart() const override { return false; }

 private:
  DescriptorWatch* watch_;
};

}  // namespace

std::shared_ptr<DeviceSide> core_side(DescriptorWatch* watch) { return std::make_shared<CoreSide>(watch); }

}  // namespace velgor::driver
