#include "velgor-play-wav.h"

#include <sys/stat.h>

#include <cstring>

namespace velgor::play {
namespace {

uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// The GUID tail shared by the KSDATAFORMAT subtypes; PCM is subtype 1.
constexpr unsigned char kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

bool read_wav_header(std::FILE* f, WavInfo& info, std::string& error) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return false;
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  if (std::fseek(f, 0, SEEK_SET) != 0) {
    error = "cannot read the file";
    return false;
  }
  unsigned char riff[12];
  if (std::fread(riff, 1, sizeof riff, f) != sizeof riff) {
    error = "too short for a WAV file (no RIFF header)";
    return false;
  }
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    error = "not a WAV file (no RIFF/WAVE header)";
    return false;
  }

  bool have_fmt = false;
  uint64_t pos = 12;
  for (;;) {
    unsigned char head[8];
    if (pos + 8 > file_size || std::fseek(f, long(pos), SEEK_SET) != 0 ||
        std::fread(head, 1, 8, f) != 8) {
      error = have_fmt ? "no data chunk" : "no fmt chunk";
      return false;
    }
    const uint32_t size = le32(head + 4);
    const uint64_t body = pos + 8;
    const uint64_t left = file_size - body;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || size > left) {
        error = "fmt chunk has a bad size";
        return false;
      }
      unsigned char fmt[40] = {};
      const size_t want = size < sizeof fmt ? size : sizeof fmt;
      if (std::fread(fmt, 1, want, f) != want) {
        error = "fmt chunk is truncated";
        return false;
      }
      uint16_t tag = le16(fmt);
      if (tag == 0xFFFE) {  // extensible: the real tag is the subformat's first word
        if (size < 40 || std::memcmp(fmt + 26, kSubtypeTail, sizeof kSubtypeTail) != 0) {
          error = "unsupported extensible WAV subformat";
          return false;
        }
        tag = le16(fmt + 24);
      }
      if (tag != 1) {
        error = "not PCM audio (format tag " + std::to_string(tag) + "); only 16-bit PCM plays";
        return false;
      }
      info.channels = le16(fmt + 2);
      const uint32_t rate = le32(fmt + 4);
      info.block_align = le16(fmt + 12);
      info.bits = le16(fmt + 14);
      if (info.bits != 16) {
        error = std::to_string(info.bits) + "-bit samples; only 16-bit PCM plays";
        return false;
      }
      if (info.channels != 1 && info.channels != 2 && info.channels != 4 && info.channels != 6) {
        error = std::to_string(info.channels) + " channels; 1, 2, 4 or 6 play";
        return false;
      }
      if (rate == 0 || rate > 1000000) {
        error = "bad sample rate " + std::to_string(rate);
        return false;
      }
      info.rate = static_cast<int32_t>(rate);
      if (info.block_align != info.channels * 2) {
        error = "block align " + std::to_string(info.block_align) + " does not match " +
                std::to_string(info.channels) + " channels of 16 bits";
        return false;
      }
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) {
        error = "data chunk before the fmt chunk";
        return false;
      }
      uint64_t bytes = size;
      // Writers that stream often leave the size open.
      if (size == 0xFFFFFFFFu) bytes = left;
      if (bytes > left) {
        error = "truncated: the data chunk holds " + std::to_string(bytes) +
                " bytes but the file has " + std::to_string(left) + " after its header";
        return false;
      }
      info.data_offset = body;
      info.data_bytes = bytes / uint64_t(info.block_align) * uint64_t(info.block_align);
      return true;
    }
    // Any other chunk is skipped; chunks are padded to an even size.
    pos = body + size + (size & 1u);
    if (pos > file_size) {
      error = "truncated chunk '" + std::string(reinterpret_cast<char*>(head), 4) + "'";
      return false;
    }
  }
}

bool write_wav_header(std::FILE* f, int32_t channels, int32_t rate, uint32_t data_bytes) {
  unsigned char h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<uint16_t>(channels));
  put32(h + 24, static_cast<uint32_t>(rate));
  put32(h + 28, static_cast<uint32_t>(rate * channels * 2));
  put16(h + 32, static_cast<uint16_t>(channels * 2));
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
  return std::fwrite(h, 1, sizeof h, f) == sizeof h;
}

bool finish_wav(std::FILE* f, uint32_t data_bytes) {
  unsigned char v[4];
  put32(v, 36 + data_bytes);
  if (std::fseek(f, 4, SEEK_SET) != 0 || std::fwrite(v, 1, 4, f) != 4) return false;
  put32(v, data_bytes);
  if (std::fseek(f, 40, SEEK_SET) != 0 || std::fwrite(v, 1, 4, f) != 4) return false;
  return std::fflush(f) == 0;
}

}  // namespace velgor::play
