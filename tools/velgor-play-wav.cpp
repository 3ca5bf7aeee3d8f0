/*
 * Checks a parsed WAV layout for playback and writes the header of a new file in two steps.
 * Reading runs wav::read_layout, then a chain of checks, and fills the caller's WavInfo only after
 * the last one passes. Writing puts the header down first; finish_wav later seeks back to patch
 * its sizes.
 */
#include "velgor-play-wav.h"

#include <cstring>

#include "wavfile/wav.h"

namespace velgor::play {

bool read_wav_header(std::FILE* f, WavInfo& info, std::string& error) {
  wav::Layout layout;
  if (!wav::read_layout(f, layout, error)) return false;
  if (layout.tag != wav::kTagPcm) {
    error = "not PCM audio (format tag " + std::to_string(layout.tag) + "); only 16-bit PCM plays";
    return false;
  }
  if (layout.bits != 16) {
    error = std::to_string(layout.bits) + "-bit samples; only 16-bit PCM plays";
    return false;
  }
  if (layout.channels != 1 && layout.channels != 2 && layout.channels != 4 &&
      layout.channels != 6) {
    error = std::to_string(layout.channels) + " channels; 1, 2, 4 or 6 play";
    return false;
  }
  if (layout.rate == 0 || layout.rate > 1000000) {
    error = "bad sample rate " + std::to_string(layout.rate);
    return false;
  }
  // Two bytes per sample, so stereo must give 4; passing this also keeps the divisor of the
  // rounding below from being zero.
  if (layout.block_align != layout.channels * 2) {
    error = "block align " + std::to_string(layout.block_align) + " does not match " +
            std::to_string(layout.channels) + " channels of 16 bits";
    return false;
  }
  uint64_t bytes = layout.declared_bytes;
  // Writers that stream often leave the size open.
  if (layout.declared_bytes == 0xFFFFFFFFu) bytes = layout.present_bytes;
  if (bytes > layout.present_bytes) {
    error = "truncated: the data chunk holds " + std::to_string(bytes) +
            " bytes but the file has " + std::to_string(layout.present_bytes) +
            " after its header";
    return false;
  }
  info.channels = layout.channels;
  info.rate = static_cast<int32_t>(layout.rate);
  info.bits = layout.bits;
  info.block_align = layout.block_align;
  info.data_offset = layout.data_offset;
  // Integer division drops a trailing partial frame: 10 bytes of stereo become 8.
  info.data_bytes = bytes / layout.block_align * layout.block_align;
  return true;
}

bool write_wav_header(std::FILE* f, int32_t channels, int32_t rate, uint32_t data_bytes) {
  const auto h = wav::header(wav::kTagPcm, static_cast<uint16_t>(channels),
                             static_cast<uint32_t>(rate), 16, data_bytes);
  return std::fwrite(h.data(), 1, h.size(), f) == h.size();
}

bool finish_wav(std::FILE* f, uint32_t data_bytes) {
  // The sizes are the only fields that change once the samples are written.
  unsigned char v[4];
  const auto put = [&](long at, uint32_t value) {
    // Low byte first, as WAV stores numbers, whatever the host's byte order.
    for (int i = 0; i < 4; ++i) v[i] = static_cast<unsigned char>(value >> (8 * i));
    return std::fseek(f, at, SEEK_SET) == 0 && std::fwrite(v, 1, 4, f) == 4;
  };
  // The size at offset 4 excludes the file's first 8 bytes, hence 44 - 8 = 36 plus the samples.
  // Flushing makes a buffered write error show in the result.
  return put(4, 36 + data_bytes) && put(40, data_bytes) && std::fflush(f) == 0;
}

}  // namespace velgor::play
