/*
 * Finds the format and the samples of a WAV file by stepping from chunk header to chunk header,
 * and builds the header for a new one. The two jobs share the byte helpers, which assemble
 * little-endian numbers by hand so that the host's byte order does not matter. read_layout wants
 * the fmt chunk before the data chunk, moves the file's position, and reports a failure as false
 * plus a message.
 */
#include "wavfile/wav.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace velgor::wav {
namespace {

uint32_t le32(const unsigned char* p) {
  // Widened before the shift: as a promoted int, a top byte of 0x80 or more would overflow. 80 BB
  // 00 00 gives 0xBB80 = 48000.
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

// The GUID tail shared by the extensible format's subtypes.
constexpr unsigned char kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t kTagExtensible = 0xFFFE;

bool fail(std::string& error, std::string why) {
  error = std::move(why);
  return false;
}

}  // namespace

bool read_layout(std::FILE* f, Layout& layout, std::string& error) {
  struct stat st {};
  // The size from fstat bounds each chunk below; a pipe has no such size and cannot seek.
  if (::fstat(::fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(error, "not a regular file");
  }
  const auto file_size = static_cast<uint64_t>(st.st_size);
  unsigned char riff[12];
  if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(riff, 1, sizeof riff, f) != sizeof riff) {
    return fail(error, "too short for a WAV file (no RIFF header)");
  }
  if (std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return fail(error, "not a WAV file (no RIFF/WAVE header)");
  }

  bool have_fmt = false;
  // 64 bits wide, so that adding a 32-bit chunk size cannot wrap.
  uint64_t pos = 12;
  for (;;) {
    unsigned char head[8];
    if (pos + 8 > file_size || std::fseek(f, long(pos), SEEK_SET) != 0 ||
        std::fread(head, 1, 8, f) != 8) {
      return fail(error, have_fmt ? "no data chunk" : "no fmt chunk");
    }
    const uint32_t size = le32(head + 4);
    const uint64_t body = pos + 8;
    // Cannot go below zero: the test above made sure that the chunk's header lies within the file.
    const uint64_t left = file_size - body;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16 || size > left) return fail(error, "fmt chunk has a bad size");
      unsigned char fmt[40] = {};
      // Bytes past 40 are not read; the step to the next chunk passes over them.
      const size_t want = std::min<size_t>(size, sizeof fmt);
      if (std::fread(fmt, 1, want, f) != want) return fail(error, "fmt chunk is truncated");
      layout.tag = le16(fmt);
      if (layout.tag == kTagExtensible) {  // the real tag is the subformat's first word
        // The subformat's tag is at 24 and its tail at 26..39, hence at least 40 bytes.
        if (size < 40 || std::memcmp(fmt + 26, kSubtypeTail, sizeof kSubtypeTail) != 0) {
          return fail(error, "unsupported extensible WAV subformat");
        }
        layout.tag = le16(fmt + 24);
      }
      layout.channels = le16(fmt + 2);
      layout.rate = le32(fmt + 4);
      layout.block_align = le16(fmt + 12);
      layout.bits = le16(fmt + 14);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return fail(error, "data chunk before the fmt chunk");
      layout.data_offset = body;
      layout.declared_bytes = size;
      // Not compared with the declared size here: the two may differ, and a caller has to look at
      // both.
      layout.present_bytes = left;
      return true;
    }
    // Any other chunk is skipped; chunks are padded to an even size.
    pos = body + size + (size & 1u);
    // Ending exactly at the file's end passes here and is reported on the next turn as a missing
    // chunk. Each turn moves `pos` at least 8 bytes on, so the loop ends.
    if (pos > file_size) {
      return fail(error, "truncated chunk '" + std::string(reinterpret_cast<char*>(head), 4) + "'");
    }
  }
}

std::array<unsigned char, kHeaderBytes> header(uint16_t tag, uint16_t channels, uint32_t rate,
                                               uint16_t bits, uint64_t data_bytes) {
  // Capped so that 36 + data, the RIFF size, still fits: at most 0xFFFFFFFF.
  const auto data = static_cast<uint32_t>(std::min<uint64_t>(data_bytes, 0xFFFFFFFFu - 36));
  // Two channels of 16 bits make 4 bytes, and at 48000 Hz a byte rate of 192000.
  const uint32_t frame = uint32_t(channels) * bits / 8;
  std::array<unsigned char, kHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put32(h.data() + 4, 36 + data);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put32(h.data() + 16, 16);
  put16(h.data() + 20, tag);
  put16(h.data() + 22, channels);
  put32(h.data() + 24, rate);
  put32(h.data() + 28, rate * frame);
  put16(h.data() + 32, static_cast<uint16_t>(frame));
  put16(h.data() + 34, bits);
  std::memcpy(h.data() + 36, "data", 4);
  put32(h.data() + 40, data);
  return h;
}

}  // namespace velgor::wav
