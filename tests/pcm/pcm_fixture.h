// Shared helpers of the PCM tests: the library against the real driver core
// in the same process, with every playback stream recorded to a WAV file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "hwparams/params.h"
#include "in_process.h"
#include "pcm/pcm.h"
#include "test_cards.h"

namespace velgor::testing {

// The driver core behind the library, for one test.
class Driver {
 public:
  // Serves `config`; its playback streams are recorded in a directory of
  // the test's own, removed at the end. The library's start-up has run, and
  // its requests are forgotten.
  explicit Driver(driver::Config config);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  InProcessTransport& transport() { return *transport_; }
  driver::InProcessHost& host() { return transport_->host(); }
  // Requests as they left the library, all or of one code.
  std::vector<SentRequest> sent() const { return transport_->sent(); }
  std::vector<SentRequest> sent(uint32_t code) const;
  // The driver's own log of one code: what each request was answered.
  std::vector<driver::LoggedRequest> answered(uint32_t code) const;
  // Forgets the requests so far, on both sides (the handle counts stay).
  void clear();
  // Device handles the library opened and closed since the start.
  int opens() const { return opens_before_ + transport_->opens(); }
  int closes() const { return closes_before_ + transport_->closes(); }
  // The samples the n-th playback stream opened (0: the first) has played.
  std::vector<int16_t> played(size_t n) const;
  // The driver goes away: every connection is dropped and no new one is made.
  void kill();
  void advance(std::chrono::microseconds by) { host().advance_clock(by); }

 private:
  std::string dir_;
  std::unique_ptr<InProcessTransport> transport_;
  int opens_before_ = 0;
  int closes_before_ = 0;
  std::set<uint64_t> connections_;  // every connection a request came on
};

inline request_block block_of(const SentRequest& s) {
  request_block b{};
  std::memcpy(&b, s.param.data(), std::min(s.param.size(), sizeof b));
  return b;
}

inline request_block block_of(const driver::LoggedRequest& l) {
  request_block b{};
  std::memcpy(&b, l.param.data(), std::min(l.param.size(), sizeof b));
  return b;
}

inline snd_pcm_hw_params hw_of(const SentRequest& s) {
  snd_pcm_hw_params hw;
  std::memcpy(&hw, s.data.data(), sizeof hw);
  return hw;
}

inline snd_pcm_sw_params sw_of(const SentRequest& s) {
  snd_pcm_sw_params sw;
  std::memcpy(&sw, s.data.data(), sizeof sw);
  return sw;
}

inline uint32_t hw_value(const snd_pcm_hw_params& hw, int var) {
  return hw_param_interval(&hw, var)->min;
}

inline std::vector<uint32_t> codes(const std::vector<SentRequest>& log) {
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

inline std::vector<int16_t> joined(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Bytes straight into one driver stream, past any conversion of the record:
// fills a device buffer to leave the room a test needs.
int32_t raw_write(velgor_pcm* stream, const std::vector<int16_t>& samples);

struct PcmCloser {
  void operator()(velgor_pcm* p) const {
    if (p) velgor_pcm_close(p);
  }
};
using PcmHandle = std::unique_ptr<velgor_pcm, PcmCloser>;

}  // namespace velgor::testing
