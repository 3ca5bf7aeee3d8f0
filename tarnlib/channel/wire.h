// The frame format of the device "ALSA32$" on Linux, shared by the library
// and the driver stand-in.
//
// Linux has no device I/O control into a user-space driver; we carry each
// request over a Unix-domain stream socket instead. One request is one frame
// from the library, one reply is one frame back, both little-endian:
//
//   request: header { magic 'VLGQ', code, param_size, data_size }
//            param bytes, data bytes
//   reply:   header { magic 'VLGR', status, param_size, data_size }
//            param bytes, data bytes
//
// `status` is the transport status: 0 when the driver carried the request
// out, otherwise an OS/2-style error number (the request's own result is in
// the parameter or data area as the function code defines).
//
// Records that the library reaches through an address word (control list,
// element info and value, card info, PCM caps) travel in the data area by
// copy in and copy out: a 64-bit address does not fit the 4-byte word, and
// the driver must never see the caller's memory anyway.
//
// Every size is checked against the function code before anything is read
// into memory (`check_request`, `check_reply`). A frame that breaks the rules
// is malformed: the driver closes that connection, the library reports a
// transport failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velgor::wire {

// Where the device lives: $VELGOR_DEVICE, else $XDG_RUNTIME_DIR/ALSA32$,
// else /tmp/velgor-<uid>/ALSA32$, whose directory (`private_dir` set) the
// driver makes with mode 0700 and both sides refuse unless it is the user's.
struct DeviceLocation {
  std::string path;
  bool private_dir = false;
};
DeviceLocation device_location();

inline constexpr uint32_t kRequestMagic = 0x5147'4c56;  // "VLGQ"
inline constexpr uint32_t kReplyMagic = 0x5247'4c56;    // "VLGR"

// Transport status numbers (OS/2 error numbers where one fits).
inline constexpr int32_t kStatusOk = 0;
// The driver serves only the user it runs as: sent unasked to a peer of
// another user, at once, before the driver closes the connection.
inline constexpr int32_t kStatusRefused = 5;  // access denied
inline constexpr int32_t kStatusBadCommand = 22;  // unknown function code
inline constexpr int32_t kStatusGenFailure = 31;  // the driver could not carry it out
inline constexpr int32_t kStatusNoDevice = 110;   // no connection to the driver

// A control request names its control by one word: the card in the high 16
// bits, the control's numeric identifier (never 0) in the low 16.
inline constexpr uint32_t kMaxControlId = 0xFFFF;
constexpr uint32_t control_key(uint32_t card, uint32_t numid) { return card << 16 | numid; }
constexpr uint32_t card_of_key(uint32_t key) { return key >> 16; }
constexpr uint32_t numid_of_key(uint32_t key) { return key & kMaxControlId; }

// Largest sample buffer one read or write request moves.
inline constexpr uint32_t kMaxPcmBytes = 4u << 20;
// Largest control list and instance list one request moves.
inline constexpr uint32_t kMaxControls = kMaxControlId;  // one identifier each
inline constexpr uint32_t kMaxPcmInstances = 256;

struct FrameHeader {
  uint32_t magic;
  uint32_t code_or_status;  // request: function code; reply: transport status
  uint32_t param_size;
  uint32_t data_size;
};
static_assert(sizeof(FrameHeader) == 16);

// Shape of a function code's parameter area.
enum class ParamKind : uint8_t { None, Word, Block };

// What travels in the data area of a request and of its reply.
enum class DataKind : uint8_t {
  None,        // nothing either way
  Fixed,       // `fixed_size` bytes both ways (out words, records)
  Array,       // a whole number of `fixed_size`-byte entries both ways
  ReadBuffer,  // none in the request; at most byte_count bytes in the reply
  WriteBuffer  // byte_count bytes in the request; none in the reply
};

struct CodeShape {
  ParamKind param;
  DataKind data;
  uint32_t fixed_size;     // Fixed: the size; Array: the entry size
  uint32_t max_entries;    // Array only
};

// The shape of a function code, or nothing for a code the driver does not know.
std::optional<CodeShape> shape_of(uint32_t code);

uint32_t param_size_of(ParamKind kind);

// Checks what a request header says before its parameter area is read: the
// magic, the parameter size the code fixes, the bound on an unknown code's
// payload. Returns an empty view when the area may be read (h.param_size
// bytes), otherwise why not.
std::string_view check_request_head(const FrameHeader& h);

// Checks the whole request header (and the block, for buffer codes) against
// its function code. `param` is the request's parameter area, read after
// check_request_head passed. Returns an empty view when it is well formed,
// otherwise why not.
std::string_view check_request(const FrameHeader& h, const void* param);

// Checks a reply header against the request it answers.
std::string_view check_reply(const FrameHeader& reply, uint32_t code, uint32_t request_param_size,
                             uint32_t request_data_size, const void* request_param);

// Upper bound for any frame payload (param + data), used to refuse oversized
// frames before allocating.
inline constexpr uint32_t kMaxPayload = 20 + kMaxPcmBytes;
static_assert(kMaxPayload >= 4 + kMaxControls * 64);

}  // namespace velgor::wire
