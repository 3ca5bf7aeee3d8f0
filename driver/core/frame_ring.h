// A stream's buffer: frames kept at running positions (frames moved since
// prepare), which wrap round the ring.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velgor::driver {

class FrameRing {
 public:
  void reset(uint32_t frames, uint32_t frame_bytes) {
    frames_ = frames;
    frame_bytes_ = frame_bytes;
    bytes_.assign(size_t(frames) * frame_bytes, std::byte{0});
  }
  uint32_t frames() const { return frames_; }

  // The frames from position `at` on, at most `n`, as far as they lie in
  // one piece: what is left comes from the next call.
  std::span<std::byte> piece(uint64_t at, uint64_t n) {
    if (frames_ == 0) return {};
    const uint64_t start = at % frames_;
    const uint64_t count = std::min(n, frames_ - start);
    return {bytes_.data() + start * frame_bytes_, size_t(count * frame_bytes_)};
  }
  std::span<const std::byte> piece(uint64_t at, uint64_t n) const {
    return const_cast<FrameRing*>(this)->piece(at, n);
  }

  void put(uint64_t at, const std::byte* frames, uint64_t n) {
    for (uint64_t done = 0; done < n;) {
      const std::span<std::byte> p = piece(at + done, n - done);
      if (p.empty()) return;
      std::memcpy(p.data(), frames + done * frame_bytes_, p.size());
      done += p.size() / frame_bytes_;
    }
  }
  void get(uint64_t at, std::byte* frames, uint64_t n) const {
    for (uint64_t done = 0; done < n;) {
      const std::span<const std::byte> p = piece(at + done, n - done);
      if (p.empty()) return;
      std::memcpy(frames + done * frame_bytes_, p.data(), p.size());
      done += p.size() / frame_bytes_;
    }
  }

 private:
  std::vector<std::byte> bytes_;
  uint32_t frames_ = 0;
  uint32_t frame_bytes_ = 0;
};

}  // namespace velgor::driver
