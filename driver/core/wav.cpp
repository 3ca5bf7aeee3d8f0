#include "core/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace velgor::driver {

uint32_t format_physical_bits(uint32_t format) {
  if (format <= 1 || format == 20 || format == 21) return 8;
  if (format <= 5) return 16;
  if (format <= 15 || format == 18 || format == 19) return 32;
  if (format <= 17) return 64;
  if (format >= 32 && format <= 43) return 24;
  return 0;  // 22 (ADPCM) and the codes without a meaning
}

namespace {

void put16(std::byte* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put32(std::byte* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

WavWriter::~WavWriter() { close(); }

bool WavWriter::open(const std::string& path, uint32_t format, uint32_t channels, uint32_t rate) {
  close();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  path_ = path;
  tag_ = (format == 14 || format == 16) ? 3 : 1;  // IEEE float, else integer PCM
  channels_ = uint16_t(channels);
  rate_ = rate;
  bits_ = uint16_t(format_physical_bits(format));
  data_bytes_ = 0;
  write_header();
  return true;
}

void WavWriter::write_header() {
  std::byte h[44];
  const uint32_t data = uint32_t(std::min<uint64_t>(data_bytes_, 0xFFFFFFFFu - 36));
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, tag_);
  put16(h + 22, channels_);
  put32(h + 24, rate_);
  put32(h + 28, rate_ * channels_ * bits_ / 8);
  put16(h + 32, uint16_t(channels_ * bits_ / 8));
  put16(h + 34, bits_);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  // Best effort: a full disk must not stop the stream.
  [[maybe_unused]] const ssize_t n = ::pwrite(fd_, h, sizeof h, 0);
}

void WavWriter::append(std::span<const std::byte> frames) {
  if (fd_ < 0 || frames.empty()) return;
  const ssize_t n = ::pwrite(fd_, frames.data(), frames.size(), off_t(44 + data_bytes_));
  if (n > 0) data_bytes_ += uint64_t(n);
  write_header();
}

void WavWriter::close() {
  if (fd_ < 0) return;
  write_header();
  ::close(fd_);
  fd_ = -1;
}

WavData read_wav16(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot read the WAV file");
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto fail = [&](const std::string& why) -> WavData {
    throw std::runtime_error(path + ": " + why);
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return fail("not a WAV file");
  }
  WavData w;
  bool have_fmt = false;
  size_t off = 12;
  while (off + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, bytes.data() + off + 4, 4);
    const char* id = bytes.data() + off;
    const size_t body = off + 8;
    const size_t avail = bytes.size() - body;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (size < 16 || avail < 16) return fail("short fmt chunk");
      uint16_t tag, channels, bits;
      std::memcpy(&tag, bytes.data() + body, 2);
      std::memcpy(&channels, bytes.data() + body + 2, 2);
      std::memcpy(&w.rate, bytes.data() + body + 4, 4);
      std::memcpy(&bits, bytes.data() + body + 14, 2);
      if ((tag != 1 && tag != 0xFFFE) || bits != 16) return fail("not 16-bit PCM");
      if (channels == 0 || channels > 32 || w.rate == 0) return fail("bad channel count or rate");
      w.channels = channels;
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return fail("data before fmt");
      // A writer that died leaves a size past the end: take what is there.
      const size_t n = std::min<size_t>(size, avail) / (2 * w.channels) * w.channels;
      w.samples.resize(n);
      std::memcpy(w.samples.data(), bytes.data() + body, n * 2);
      return w;
    }
    off = body + size + (size & 1);
  }
  return fail(have_fmt ? "no data chunk" : "no fmt chunk");
}

}  // namespace velgor::driver
