// A stream on a host card's PCM device: the requests that emulated streams
// serve on the core's clock, carried out by the device itself, whose clock
// paces the stream. Its descriptors are armed only while a wait is parked.
#pragma once

#include <memory>
#include <optional>

#include "core/card_model.h"
#include "core/streams.h"

namespace velgor::driver {

class DeviceStream {
 public:
  DeviceStream(std::unique_ptr<PcmDevice> device, const StreamCaps& caps, int32_t direction);
  // Any stream request but open and close. true: a wait that must park.
  bool handle(StreamRequest& r);
  // The parked wait's answer, once there is one; disarms the device then.
  std::optional<int32_t> wait_result();
  PcmDevice& device() { return *device_; }
  // At close: starts playing out what a playback stream still holds; true
  // while it does.
  bool drain();
  // While it plays out: about how long that still takes.
  std::optional<int64_t> draining_left_us();
  // How long the device's buffer plays.
  int64_t buffer_us() const { return buffer_us_; }

 private:
  // The device's status, with a playback stream that ran dry stopped and
  // shown as XRUN.
  int32_t status(DeviceStatus& st);
  bool serve(StreamRequest& r);
  int32_t state();
  int32_t hw_params(StreamRequest& r);
  int32_t sw_params(StreamRequest& r);
  int32_t transfer(StreamRequest& r);
  void status_record(StreamRequest& r);

  std::unique_ptr<PcmDevice> device_;
  StreamCaps caps_;
  int32_t direction_;
  uint32_t frame_bytes_ = 0;
  uint32_t avail_min_ = 1;
  uint64_t appl_ = 0;
  uint32_t buffer_frames_ = 0;
  int64_t buffer_us_ = 0;
  uint32_t rate_ = 0;
  bool dry_ = false;
  bool stop_on_dry_ = true;  // false: the caller's stop threshold is beyond the buffer  // playback ran dry: XRUN until prepared again  // frames moved by the application since prepare
};

}  // namespace velgor::driver
