// A stream on a host card's device, served on the card's device side (for a
// sound server, the card's own thread): the core hands each request there
// with its data and hears the answer back, so that a plugin that blocks
// holds up that stream's requests alone. The device's descriptors are
// watched there too: a wake-up of the device costs the core nothing, and a
// wait that must wait is answered from there once the stream has room or
// data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/card_model.h"
#include "core/streams.h"

namespace velgor::driver {

// A stream request on its way to the device side and back, with its data.
struct CarriedRequest {
  uint32_t code = 0;
  request_block block{};  // `result` is the request's result
  std::vector<std::byte> data;
  uint32_t data_back = 0;
  int32_t status = 0;  // transport status
};

class HostStream {
 public:
  // `failed(rc)` runs on the core's side when the device fails between
  // requests (ALSA's number).
  HostStream(std::shared_ptr<DeviceSide> side, std::unique_ptr<PcmDevice> device, const StreamCaps& caps,
             int32_t direction, std::function<void(int32_t rc)> failed);
  // Closes the stream unless close() did.
  ~HostStream();
  HostStream(const HostStream&) = delete;
  HostStream& operator=(const HostStream&) = delete;

  using Answer = std::function<void(CarriedRequest)>;
  // Any stream request but open and close; `answered` runs on the core's
  // side with the request answered. A wait that must wait is answered once
  // the stream has room or data, or fails; its timeout is the core's, and a
  // later request of the stream means the core gave up on it.
  void handle_later(CarriedRequest r, Answer answered);
  // On the core's side, at once and from any thread: a write, read or wait
  // that the stream's ring answers without its device (which runs and is
  // watched). false: handle_later() it.
  bool serve_at_once(StreamRequest& r);
  // What the client wrote plays out on a thread of its own, and the device
  // is let go of, on the device side. Never blocks.
  void close();

 private:
  struct Served;
  std::shared_ptr<DeviceSide> side_;
  std::shared_ptr<Served> served_;  // touched on the device side only
};

// The device side of a card whose devices answer at once: the core's own
// side, its event loop (`watch`, or none) watching their descriptors.
std::shared_ptr<DeviceSide> core_side(DescriptorWatch* watch);

}  // namespace velgor::driver
