// The driver request channel: open the device, send one request, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "channel/wire.h"

namespace velgor::channel {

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
  // data areas, or the read buffer). false: the exchange failed.
  virtual bool roundtrip(int handle, std::span<const std::byte> request,
                         wire::FrameHeader& reply_header, std::span<std::byte> reply_payload) = 0;
};

// Replaces the transport (tests); nullptr restores the socket.
void set_transport(Transport* transport);

// The path of the device socket (wire::device_location), or empty when its
// private directory is missing or not the user's.
std::string device_path();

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

// request_once for the requests that answer in an out word (65, 66, 72, 80):
// `word` is the parameter word, or nothing for requests without one. Returns
// the mapped result: the out word, or ERR_REQUEST_FAILED.
int32_t request_out_word(uint32_t code, const int32_t* word);

}  // namespace velgor::channel
