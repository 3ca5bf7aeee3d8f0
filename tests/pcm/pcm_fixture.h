// Shared helpers of the PCM tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fake_streams.h"
#include "hwparams/params.h"
#include "pcm/pcm.h"

namespace velgor::testing {

inline snd_pcm_hw_params hw_of(const Logged& l) {
  snd_pcm_hw_params hw;
  std::memcpy(&hw, l.data.data(), sizeof hw);
  return hw;
}

inline snd_pcm_sw_params sw_of(const Logged& l) {
  snd_pcm_sw_params sw;
  std::memcpy(&sw, l.data.data(), sizeof sw);
  return sw;
}

inline uint32_t hw_value(const snd_pcm_hw_params& hw, int var) {
  return hw_param_interval(&hw, var)->min;
}

inline std::vector<uint32_t> codes(const std::vector<Logged>& log) {
  std::vector<uint32_t> out;
  for (const auto& l : log) out.push_back(l.code);
  return out;
}

// 16-bit samples counting up from `first`, `count` of them.
inline std::vector<int16_t> ramp(size_t count, int16_t first = 1) {
  std::vector<int16_t> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<int16_t>(first + static_cast<int>(i));
  return v;
}

inline std::vector<int16_t> samples_of(const std::vector<std::byte>& bytes) {
  std::vector<int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

struct PcmCloser {
  void operator()(velgor_pcm* p) const {
    if (p) velgor_pcm_close(p);
  }
};
using PcmHandle = std::unique_ptr<velgor_pcm, PcmCloser>;

}  // namespace velgor::testing
