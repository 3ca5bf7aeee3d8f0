// RIFF/WAVE files: the one reader of their chunk layout and the one writer of
// their header, for the driver's recordings and capture files and for
// velgor-play. Files are outside input: every size is checked against the
// file before it is used.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velgor::wav {

inline constexpr uint16_t kTagPcm = 1;
inline constexpr uint16_t kTagFloat = 3;
inline constexpr size_t kHeaderBytes = 44;

struct Layout {
  uint16_t tag = 0;  // the sample format; an extensible file's subformat
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint64_t data_offset = 0;    // where the samples start in the file
  uint32_t declared_bytes = 0; // what the data chunk says it holds
  uint64_t present_bytes = 0;  // what the file holds after the chunk's header
};

// Walks the chunks of `f` up to its data chunk. false: not a WAV file this
// reader understands, and `error` says why.
bool read_layout(std::FILE* f, Layout& layout, std::string& error);

// The canonical header of a file whose data chunk holds `data_bytes`;
// sizes that do not fit the format's 32 bits are capped.
std::array<unsigned char, kHeaderBytes> header(uint16_t tag, uint16_t channels, uint32_t rate,
                                               uint16_t bits, uint64_t data_bytes);

}  // namespace velgor::wav
