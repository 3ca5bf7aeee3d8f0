// Sample helpers shared by the PCM tests: channel pairs of interleaved
// frames, and the resampler's own output for a given input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "resample/resample.h"

namespace velgor::testing {

// Channel pair `first`, `first + 1` of interleaved frames of `channels`.
inline std::vector<int16_t> pair_of(const std::vector<int16_t>& frames, int channels, int first) {
  std::vector<int16_t> out;
  for (size_t f = 0; f + size_t(channels) <= frames.size(); f += size_t(channels)) {
    out.push_back(frames[f + size_t(first)]);
    out.push_back(frames[f + size_t(first) + 1]);
  }
  return out;
}

// What a fresh context makes of `input`, converted in blocks of `block` input
// frames (0: one block).
inline std::vector<int16_t> reference_in_blocks(int32_t out_ch, int32_t in_ch, int32_t out_rate,
                                                int32_t in_rate, const std::vector<int16_t>& input,
                                                int32_t block = 0) {
  const auto frames = int32_t(input.size()) / in_ch;
  if (block <= 0) block = frames;
  resample_context* ctx = resampler_create(out_ch, in_ch, out_rate, in_rate);
  std::vector<int16_t> all;
  std::vector<int16_t> out(size_t(resampler_output_room(ctx, block)) * size_t(out_ch));
  for (int32_t at = 0; at < frames; at += block) {
    const int32_t n = resampler_process(ctx, out.data(), input.data() + size_t(at * in_ch),
                                        block < frames - at ? block : frames - at);
    all.insert(all.end(), out.begin(), out.begin() + n * out_ch);
  }
  resampler_destroy(ctx);
  return all;
}

// What a converting stream plays of `input` once closed: every output frame
// that stands before the input's end, the last ones made with silence after it.
inline std::vector<int16_t> reference_played(int32_t out_ch, int32_t in_ch, int32_t out_rate,
                                             int32_t in_rate, const std::vector<int16_t>& input) {
  const auto frames = int64_t(input.size()) / in_ch;
  std::vector<int16_t> padded = input;
  padded.resize(input.size() + size_t(in_ch) * 4096, 0);
  std::vector<int16_t> all = reference_in_blocks(out_ch, in_ch, out_rate, in_rate, padded);
  const int64_t owed = (frames * out_rate + in_rate - 1) / in_rate;
  all.resize(size_t(owed * out_ch));
  return all;
}

}  // namespace velgor::testing
