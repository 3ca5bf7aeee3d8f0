/*
 * Keeps one table of the sizes each function code allows and judges frame headers against it. A
 * request is checked in two steps: check_request_head before its parameter area is read, then
 * check_request with those bytes in hand, because buffer codes keep their length inside the block.
 * check_reply measures the answer against the sizes of the request that caused it. The checks
 * share no state and return an empty view for a good frame, otherwise the reason.
 */
#include "channel/wire.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "velgor.h"

namespace velgor::wire {

// A variable set to an empty string counts as unset and the next choice is tried. VELGOR_DEVICE is
// a whole path, while XDG_RUNTIME_DIR gets the socket name appended. With neither, user id 1000
// gives /tmp/velgor-1000/ALSA32$.
DeviceLocation device_location() {
  if (const char* env = std::getenv("VELGOR_DEVICE"); env && *env) return {env, false};
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return {std::string(runtime) + "/ALSA32$", false};
  }
  return {"/tmp/velgor-" + std::to_string(::getuid()) + "/ALSA32$", true};
}

// A code left out of this table passes check_request as unknown, but check_reply then turns down a
// successful answer to it. Array rows need a nonzero entry size, since check_request divides by
// it.
std::optional<CodeShape> shape_of(uint32_t code) {
  using P = ParamKind;
  using D = DataKind;
  switch (code) {
    case REQ_CLOSE_ALL_PCMS: return CodeShape{P::Word, D::None, 0, 0};
    case REQ_GET_VERSION: return CodeShape{P::None, D::Fixed, 4, 0};
    case REQ_GET_PCM_INSTANCES: return CodeShape{P::Word, D::Fixed, 4, 0};
    case REQ_GET_PCM_CAPS:
      return CodeShape{P::Word, D::Array, sizeof(pcm_instance_caps), kMaxPcmInstances};
    case REQ_SET_PCM: return CodeShape{P::Word, D::None, 0, 0};
    case REQ_GET_CARD_COUNT: return CodeShape{P::None, D::Fixed, 4, 0};
    case REQ_GET_CARD_INFO: return CodeShape{P::Word, D::Fixed, sizeof(snd_ctl_card_info), 0};
    case REQ_GET_CTL_COUNT: return CodeShape{P::Word, D::Fixed, 4, 0};
    case REQ_GET_CTL_LIST:
      return CodeShape{P::Word, D::Array, sizeof(snd_ctl_elem_id), kMaxControls};
    case REQ_GET_CTL_INFO: return CodeShape{P::Word, D::Fixed, sizeof(snd_ctl_elem_info), 0};
    case REQ_GET_CTL_VALUE:
    case REQ_PUT_CTL_VALUE: return CodeShape{P::Word, D::Fixed, sizeof(snd_ctl_elem_value), 0};
    case REQ_MIXER_WAIT: return CodeShape{P::Block, D::Fixed, 4, 0};
    case REQ_PCM_OPEN: return CodeShape{P::Block, D::Fixed, 4, 0};
    case REQ_PCM_CLOSE: return CodeShape{P::Word, D::None, 0, 0};
    // Buffer codes need a Block parameter: their length is its byte_count, so the table holds no
    // size for them.
    case REQ_PCM_READ: return CodeShape{P::Block, D::ReadBuffer, 0, 0};
    case REQ_PCM_WRITE: return CodeShape{P::Block, D::WriteBuffer, 0, 0};
    case REQ_PCM_PAUSE:
    case REQ_PCM_RESUME:
    case REQ_PCM_DROP:
    case REQ_PCM_PREPARE:
    case REQ_PCM_WAIT:
    case REQ_PCM_START: return CodeShape{P::Block, D::None, 0, 0};
    case REQ_PCM_STATUS: return CodeShape{P::Block, D::Fixed, sizeof(snd_pcm_status), 0};
    case REQ_PCM_HW_REFINE:
    case REQ_PCM_HW_PARAMS: return CodeShape{P::Block, D::Fixed, sizeof(snd_pcm_hw_params), 0};
    case REQ_PCM_SW_PARAMS: return CodeShape{P::Block, D::Fixed, sizeof(snd_pcm_sw_params), 0};
    default: return std::nullopt;
  }
}

uint32_t param_size_of(ParamKind kind) {
  switch (kind) {
    case ParamKind::None: return 0;
    case ParamKind::Word: return 4;
    case ParamKind::Block: return sizeof(request_block);
  }
  return 0;
}

namespace {

// Reads a whole request_block, so `param` must hold that many bytes. The copy lets it have any
// alignment.
int32_t byte_count_of(const void* param) {
  request_block block;
  std::memcpy(&block, param, sizeof block);
  return block.byte_count;
}

}  // namespace

// For a known code data_size is not judged here, so check_request must still pass before the data
// area is read. The unknown-code sum is 64 bits wide: in 32 bits, 0xFFFFFFFF + 1 would wrap to 0
// and fit.
std::string_view check_request_head(const FrameHeader& h) {
  if (h.magic != kRequestMagic) return "bad magic";
  const auto shape = shape_of(h.code_or_status);
  // An unknown code is well formed as long as it fits the payload bound; the
  // driver answers it with a bad-command status.
  if (!shape) return h.param_size + uint64_t{h.data_size} <= kMaxPayload ? "" : "oversized frame";
  if (h.param_size != param_size_of(shape->param)) return "parameter size does not fit the code";
  return "";
}

std::string_view check_request(const FrameHeader& h, const void* param) {
  // Repeating the head check ensures that a buffer code's param_size is a full block before
  // byte_count_of reads it.
  if (const std::string_view why = check_request_head(h); !why.empty()) return why;
  const auto shape = shape_of(h.code_or_status);
  if (!shape) return "";
  switch (shape->data) {
    case DataKind::None:
      return h.data_size == 0 ? "" : "data size does not fit the code";
    case DataKind::Fixed:
      return h.data_size == shape->fixed_size ? "" : "data size does not fit the code";
    case DataKind::Array:
      if (h.data_size % shape->fixed_size != 0) return "data size is not a whole number of records";
      // Dividing avoids a product that could overflow. An empty list passes, and 257 PCM instances
      // are one too many.
      return h.data_size / shape->fixed_size <= shape->max_entries ? "" : "oversized frame";
    case DataKind::ReadBuffer: {
      if (h.data_size != 0) return "a read request carries no data";
      const int32_t count = byte_count_of(param);
      return count >= 0 && static_cast<uint32_t>(count) <= kMaxPcmBytes ? "" : "bad byte count";
    }
    case DataKind::WriteBuffer: {
      const int32_t count = byte_count_of(param);
      if (count < 0 || static_cast<uint32_t>(count) > kMaxPcmBytes) return "bad byte count";
      // The length is stated twice, in header and block, and both must agree: a byte_count of 4096
      // with 4000 data bytes is refused.
      return h.data_size == static_cast<uint32_t>(count) ? "" : "data size differs from byte count";
    }
  }
  return "unknown data kind";
}

std::string_view check_reply(const FrameHeader& reply, uint32_t code, uint32_t request_param_size,
                             uint32_t request_data_size, const void* request_param) {
  if (reply.magic != kReplyMagic) return "bad magic";
  // Tested before the code is looked up, so that an error answer to an unknown code is still well
  // formed.
  if (reply.code_or_status != kStatusOk) {
    // A failed request carries nothing back.
    return reply.param_size == 0 && reply.data_size == 0 ? "" : "a failed reply carries data";
  }
  if (reply.param_size != request_param_size) return "reply parameter size differs";
  const auto shape = shape_of(code);
  if (!shape) return "reply to an unknown code";
  switch (shape->data) {
    case DataKind::ReadBuffer: {
      const int32_t count = byte_count_of(request_param);
      // A short read is allowed. Without the sign test a count of -1 would convert to 4294967295
      // and let any length through.
      return count >= 0 && reply.data_size <= static_cast<uint32_t>(count) ? "" : "reply too long";
    }
    case DataKind::WriteBuffer:
      return reply.data_size == 0 ? "" : "reply data size differs";
    // Fixed and Array replies must match the request's data size exactly, so a list cannot come
    // back longer than the area sent.
    default:
      return reply.data_size == request_data_size ? "" : "reply data size differs";
  }
}

}  // namespace velgor::wire
