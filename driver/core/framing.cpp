#include "core/framing.h"

#include <algorithm>
#include <cstring>

namespace velgor::driver {
namespace {

constexpr size_t kHeader = sizeof(wire::FrameHeader);
// What a connection holds without asking: most requests fit.
constexpr size_t kSmall = 4096;

}  // namespace

RequestReader::State RequestReader::peek(wire::FrameHeader& header,
                                         std::span<const std::byte>& payload) {
  whole_ = 0;
  const size_t have = buffered();
  if (have < kHeader) return State::Partial;
  const std::byte* p = buf_.data() + begin_;
  std::memcpy(&header, p, kHeader);
  if (!wire::check_request_head(header).empty()) return State::Malformed;
  const size_t head = kHeader + header.param_size;
  if (have < head) return State::Partial;
  // Sizes are checked before anything beyond the parameter area is taken in.
  if (!wire::check_request(header, p + kHeader).empty()) return State::Malformed;
  const size_t total = head + header.data_size;
  if (have < total) return State::Partial;
  payload = {p + kHeader, total - kHeader};
  whole_ = total;
  return State::Whole;
}

void RequestReader::pop() {
  begin_ += whole_;
  whole_ = 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // A large frame is done: its room goes back.
    if (buf_.size() > 16 * kSmall) clear();
  }
}

size_t RequestReader::missing() const {
  const size_t have = buffered();
  if (have < kHeader) return kHeader - have;
  wire::FrameHeader h;
  std::memcpy(&h, buf_.data() + begin_, kHeader);
  if (!wire::check_request_head(h).empty()) return 1;  // peek() reports it malformed
  const size_t head = kHeader + h.param_size;
  if (have < head) return head - have;
  const size_t total = head + h.data_size;  // checked by peek() before we get here
  return total > have ? total - have : 1;
}

uint64_t RequestReader::announced() const {
  if (buffered() < kHeader) return kHeader;
  wire::FrameHeader h;
  std::memcpy(&h, buf_.data() + begin_, kHeader);
  return kHeader + uint64_t{h.param_size} + h.data_size;
}

size_t RequestReader::size_for_more() const {
  const size_t have = buffered();
  // Room is left at the end, or made by moving the unfinished frame to the front.
  if (have < buf_.size()) return buf_.size();
  // Grow with what has arrived: at most double, and no further than the
  // frame's announced end.
  const size_t grown = std::max(kSmall, std::min(2 * buf_.size(), have + missing()));
  return std::max(grown, have + 1);
}

std::span<std::byte> RequestReader::room() {
  whole_ = 0;
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    buf_.resize(size_for_more());
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void RequestReader::clear() {
  std::vector<std::byte>().swap(buf_);
  begin_ = end_ = whole_ = 0;
}

}  // namespace velgor::driver
