// WAV files: what the driver writes for each playback stream, and what its
// capture streams read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velgor::driver {

// Bits one sample of an ALSA format code takes in memory, or 0 for a code
// the driver does not know.
uint32_t format_physical_bits(uint32_t format);

// Writes a WAV file as frames arrive. Samples go out in large sequential
// writes, and the header is brought up to date at close and, while samples
// arrive, at least every kSyncInterval: a driver that dies leaves a valid
// file holding everything up to its last update.
class WavWriter {
 public:
  static constexpr size_t kBufferBytes = size_t{256} << 10;
  static constexpr std::chrono::milliseconds kSyncInterval{500};

  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // false: the file could not be made (errno tells why).
  bool open(const std::string& path, uint32_t format, uint32_t channels, uint32_t rate);
  bool is_open() const { return fd_ >= 0; }
  void append(std::span<const std::byte> frames);
  // Writes what is held and brings the header up to date.
  void sync();
  void close();
  const std::string& path() const { return path_; }

 private:
  void write_out(std::span<const std::byte> bytes);
  void write_header();
  int fd_ = -1;
  std::string path_;
  uint16_t tag_ = 1;
  uint16_t channels_ = 0;
  uint32_t rate_ = 0;
  uint16_t bits_ = 0;
  uint64_t data_bytes_ = 0;       // samples in the file
  std::vector<std::byte> held_;   // samples not written yet
  std::chrono::steady_clock::time_point synced_;
};

// A whole 16-bit PCM WAV file in memory.
struct WavData {
  uint32_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;  // interleaved
};

// Reads a 16-bit PCM WAV file; throws std::runtime_error naming the file
// and what is wrong with it.
WavData read_wav16(const std::string& path);

}  // namespace velgor::driver
