// Where a playback stream's sound goes besides its WAV file: the service
// plugs the host's sound system in here, so the core needs no sound library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace velgor::driver {

struct OutputFormat {
  uint32_t card;
  uint32_t instance;
  uint32_t format;  // ALSA format code
  uint32_t channels;
  uint32_t rate;
};

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Whole frames, as the card's mixer left them.
  virtual void write(std::span<const std::byte> frames, uint32_t frame_count) = 0;
};

// Makes the sink of one stream, or nothing when it cannot be had.
using OutputFactory = std::function<std::unique_ptr<OutputSink>(const OutputFormat&)>;

}  // namespace velgor::driver
