// What the stream benchmarks share: libvelgor.so loaded fresh once the
// driver runs, a second of a stereo tone, and writing a buffer whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velgor.h"

namespace velgor::bench {

struct PcmLib {
  decltype(&velgor_pcm_open) open = nullptr;
  decltype(&velgor_pcm_prepare) prepare = nullptr;
  decltype(&velgor_pcm_write) write = nullptr;
  decltype(&velgor_pcm_wait) wait = nullptr;
  decltype(&velgor_pcm_close) close = nullptr;
};

// Loads the build's libvelgor.so (VELGOR_DEVICE set before) and checks that
// it started: "" and `lib` filled, or what went wrong.
std::string load_pcm_lib(PcmLib& lib);

// One second of a 440 Hz / 660 Hz stereo tone at `rate`, 16-bit.
std::vector<int16_t> stereo_tone_second(int rate);

// Writes all `bytes`, waiting for room after a short or refused write: the
// bytes written, or the library's negative error.
int32_t write_all(const PcmLib& lib, velgor_pcm* pcm, const unsigned char* data, int32_t bytes);

}  // namespace velgor::bench
