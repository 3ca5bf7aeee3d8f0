// A connection's incoming bytes, cut into whole requests. It holds what has
// arrived, never what a header announces: a frame that claims megabytes and
// sends a few bytes costs a few bytes, and the buffer grows at most to twice
// what is in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "channel/wire.h"

namespace velgor::driver {

class RequestReader {
 public:
  enum class State { Partial, Whole, Malformed };

  // Looks at the buffered bytes. Whole: `header` and `payload` (parameter
  // and data areas) hold the first request, valid until pop() or room().
  State peek(wire::FrameHeader& header, std::span<const std::byte>& payload);
  // Drops the request peek() reported Whole.
  void pop();

  // Where the next bytes from the socket go (never empty); then received().
  std::span<std::byte> room();
  void received(size_t n) { end_ += n; }

  size_t buffered() const { return end_ - begin_; }
  // The first frame's whole size as its header announces it (a header's
  // size until the header is in); nothing is promised by it.
  uint64_t announced() const;
  // Memory it holds now, and would hold after the next room().
  size_t size() const { return buf_.size(); }
  size_t size_for_more() const;
  // Empties it and gives back its memory.
  void clear();

 private:
  // Bytes the first frame still lacks, as far as its header tells: at least 1.
  size_t missing() const;

  std::vector<std::byte> buf_;
  size_t begin_ = 0;  // the first frame starts here
  size_t end_ = 0;    // bytes up to here have arrived
  size_t whole_ = 0;  // size of the whole frame peek() found, 0: none
};

}  // namespace velgor::driver
