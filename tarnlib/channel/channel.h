// The driver request channel: open the device, send one request, close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "channel/wire.h"

namespace velgor::channel {

using Clock = std::chrono::steady_clock;

// How the library reaches the driver. By default it is the Unix socket of the
// device "ALSA32$"; tests put the driver core in the same process instead.
class Transport {
 public:
  virtual ~Transport() = default;
  // A new connection: a handle >= 0, or -1 when the driver cannot be reached.
  virtual int open() = 0;
  virtual void close(int handle) = 0;
  // Sends one request frame (header, then payload) and reads its reply frame
  // into `reply_header` and `reply_payload` (room for `request`'s param and
  // data areas, or the read buffer), all before `deadline`. false: the
  // exchange failed; note_failure says why.
  virtual bool roundtrip(int handle, std::span<const std::byte> request,
                         wire::FrameHeader& reply_header, std::span<std::byte> reply_payload,
                         Clock::time_point deadline) = 0;
  // Ends the connection behind `handle` after a failed or refused exchange:
  // whatever of the reply is still on the way must never be taken for the
  // next one. The handle stays the caller's until close: every later request
  // on it fails at once.
  virtual void drop(int handle) = 0;
};

// Replaces the transport (tests); nullptr restores the socket.
void set_transport(Transport* transport);

// The path of the device socket (wire::device_location), or empty when its
// private directory is missing or not the user's.
std::string device_path();

// How long one request may take: $VELGOR_TIMEOUT_MS when it holds a positive
// number (slow machines), else 5 s. A wait may take its own timeout on top.
int request_timeout_ms();

// Why the last open or request on this thread failed, for messages.
std::string last_failure();
void note_failure(std::string why);

// A device handle, or ERR_DEVICE_OPEN.
int open_device();
void close_device(int handle);

// One request in category 0x92. `param` and `data` are read and rewritten in
// place, as the driver left them. Returns the transport status: 0 when the
// request was carried out.
int send_request(int handle, uint32_t code, void* param, uint32_t param_size, void* data,
                 uint32_t data_size);

// What a call returns for a request: a transport failure is ERR_REQUEST_FAILED,
// otherwise `driver_value` (an out word, a block `result`, or 0) unchanged,
// negative ones included. (The control record requests 82, 83 and 84 do not
// come here: their calls return 0 whatever happened to the request.)
int32_t map_result(int status, int32_t driver_value);

// A call that is not bound to a stream: open the device, send one request,
// close the device on every path. Returns the transport status;
// kStatusNoDevice when the device could not be opened.
int request_once(uint32_t code, void* param, uint32_t param_size, void* data,
                 uint32_t data_size);

// The longest wait one request carries. A longer or endless wait (negative
// timeout) is sent as several, so a driver that stops answering is noticed
// within one slice and its deadline. The driver keeps what each client has
// seen between them, so no change falls between two slices.
inline constexpr int32_t kWaitSliceMs = 1000;

// Runs `one_wait(slice)` until it gives anything but VELGOR_ETIMEDOUT or
// `timeout` (milliseconds, negative: no end) has passed.
int32_t wait_in_slices(int32_t timeout, const std::function<int32_t(int32_t)>& one_wait);

// Text the driver filled in ends within its field, whatever the driver sent.
template <size_t N>
void end_text(char (&text)[N]) {
  text[N - 1] = '\0';
}

// request_once for the requests that answer in an out word (65, 66, 72, 80):
// `word` is the parameter word, or nothing for requests without one. Returns
// the mapped result: the out word, or ERR_REQUEST_FAILED.
int32_t request_out_word(uint32_t code, const int32_t* word);

}  // namespace velgor::channel
