// WAV files for velgor-play: reading the header of a file to play (it is
// outside input: every size is checked against the file), and writing one.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace velgor::play {

struct WavInfo {
  int32_t channels = 0;
  int32_t rate = 0;
  int32_t bits = 0;
  int32_t block_align = 0;
  uint64_t data_offset = 0;  // where the samples start in the file
  uint64_t data_bytes = 0;   // whole frames only
};

// Reads and checks the header of `f` (positioned anywhere). On failure
// returns false and says why in `error`; velgor-play takes 16-bit PCM only.
bool read_wav_header(std::FILE* f, WavInfo& info, std::string& error);

// A 44-byte header for 16-bit PCM; `data_bytes` may be fixed later with
// finish_wav.
bool write_wav_header(std::FILE* f, int32_t channels, int32_t rate, uint32_t data_bytes);
bool finish_wav(std::FILE* f, uint32_t data_bytes);

}  // namespace velgor::play
