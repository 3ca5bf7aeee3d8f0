// PCM streams of the emulated cards: open, parameters, states, the buffer
// the device drains on the core's clock, and what reaches the outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/core.h"
#include "velgor.h"

namespace velgor::driver {

class HostStream;

struct StreamRequest {
  uint64_t connection;
  uint32_t code;
  request_block block;        // in and out; `result` is the request's result
  std::span<std::byte> data;  // the data area (records in place, the read buffer)
  uint32_t data_back;         // bytes of `data` that go back
  std::optional<Micros> deadline = std::nullopt;  // when a parked wait gives up
  int32_t status = 0;                             // transport status
  std::optional<Micros> next_event = std::nullopt;  // serve_data: when the stream next needs attention
  // handle(): the request goes to this host stream's device side, which
  // answers it later; valid while the core's lock is held. `card` is its card.
  HostStream* to_device = nullptr;
  uint32_t card = 0;
};

// A stream wait answered at once: with `ready` when the stream has one, with
// a timeout when the caller gave none to wait; nothing when it must park.
inline std::optional<int32_t> wait_answered_now(std::optional<int32_t> ready, const StreamRequest& r) {
  if (ready) return ready;
  if (r.block.value == 0) return VELGOR_ETIMEDOUT;
  return std::nullopt;
}

class Streams {
 public:
  explicit Streams(Core& core);
  ~Streams();
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // An open: 0 when the request may go on to the card's device (and open
  // then, on the device it gave, served on `side`), or why it may not.
  int32_t may_open(const StreamRequest& r);
  int32_t open(StreamRequest& r, std::unique_ptr<PcmDevice> device, std::shared_ptr<DeviceSide> side);
  // Carries out any other stream request. true: the request waits (stream wait):
  // the core parks it until wait_result gives an answer or the deadline.
  // On a host card's stream it sets `r.to_device` instead: the core hands
  // it there.
  bool handle(StreamRequest& r);
  // Status, write, read and a wait that need not park, on an emulated stream
  // of the connection (on a host card's: a write, read or wait its ring
  // answers): carried out under that stream's lock alone, beside other
  // calls; the caller holds no core lock. false: not done, the request goes
  // to handle() under the core's lock. Done on the real clock, it says in
  // `r.next_event` when the stream next needs attention.
  bool serve_data(StreamRequest& r);
  // The answer for a parked wait on `stream_id`, once there is one.
  std::optional<int32_t> wait_result(int32_t stream_id, Micros now);
  void close_connection(uint64_t connection);
  void close_client(uint64_t client);
  bool any_of_connection(uint64_t connection) const;
  // Moves every running stream to `now`.
  void advance_to(Micros now);
  // Brings every stream's recording file up to date on disk.
  void sync_recordings();
  // A control of `card` changed: its playback streams take the mixer anew.
  void mixer_changed(uint32_t card);
  // When a running stream next needs attention (room for a waiter, xrun).
  std::optional<Micros> next_event() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velgor::driver
