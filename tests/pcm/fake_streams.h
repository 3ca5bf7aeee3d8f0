// A stream side for the library's PCM tests that sits between the library and
// the in-process driver: it answers the stream requests itself from the
// cards' capabilities (so that every answer is known to the test), hands all
// other requests to the driver core, keeps a log of every request, and can be
// told to answer one stream's request otherwise (an xrun, a refusal, a
// transport failure).
#pragma once

#include <sched.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "in_process.h"
#include "velgor.h"

namespace velgor::testing {

struct Logged {
  uint32_t code;
  std::vector<std::byte> param;
  std::vector<std::byte> data;  // as it left the library
  int32_t result;               // block result (or out word) sent back, 0 otherwise
  int policy;                   // scheduling policy of the sending thread
  int priority;

  request_block block() const;
  int32_t word() const;
};

struct FakeStream {
  int32_t id = 0;
  int32_t card = 0;
  int32_t direction = 0;
  int32_t instance = 0;
  int32_t state = SND_PCM_STATE_OPEN;
  int32_t channels = 0;
  int32_t buffer_bytes = 0;
  int32_t room = -1;  // bytes a write may still take; -1: a whole buffer each time
  std::vector<std::byte> played;  // every byte a write took, in order
  bool open = true;
};

// An answer given instead of the fake's own, `times` times.
struct Override {
  uint32_t code;
  int32_t stream_id;  // -1: any stream
  int times = 1;
  bool transport = false;  // fail the exchange instead of answering
  int32_t result = 0;
  std::optional<int32_t> state_after;  // the stream's state afterwards
};

class FakeStreams final : public channel::Transport {
 public:
  explicit FakeStreams(driver::Config config);
  ~FakeStreams() override;

  InProcessTransport& inner() { return inner_; }
  std::vector<Logged> log() const;
  std::vector<Logged> log_of(uint32_t code) const;
  void clear_log();
  FakeStream stream(int32_t id) const;
  std::vector<int32_t> stream_ids() const;  // in opening order
  void override_next(Override o);
  void set_room(int32_t id, int32_t bytes);
  // From now on every exchange fails, as if the driver had died.
  void kill();

  int open() override;
  void close(int handle) override;
  bool roundtrip(int handle, std::span<const std::byte> request, wire::FrameHeader& reply_header,
                 std::span<std::byte> reply_payload) override;

 private:
  const driver::StreamCaps* caps(const FakeStream& s) const;
  int32_t answer(uint32_t code, int32_t target, request_block* block, std::byte* data, uint32_t data_size);

  driver::Config config_;
  InProcessTransport inner_;
  mutable std::mutex mutex_;
  std::vector<Logged> log_;
  std::map<int32_t, FakeStream> streams_;
  std::vector<int32_t> order_;
  std::vector<Override> overrides_;
  int32_t next_id_ = 100;
  bool dead_ = false;
};

// Controls the routing of each chip family expects.
std::vector<driver::Control> emu_controls(uint32_t sends);  // 12: EMU10K1, 24: Audigy
std::vector<driver::Control> ymf_controls();
std::vector<driver::Control> cmi_controls();

// One PCM instance with the given playback channels, any rate 8000..48000
// (or only `fixed_rate`), buffer_bytes_max 65536, periods up to 1024.
driver::PcmInstance instance(std::string name, uint32_t playback_channels,
                             uint32_t fixed_rate = 0);
driver::Card card_of(std::string driver_name, std::vector<driver::Control> controls,
                     std::vector<driver::PcmInstance> pcms);
driver::Config config_with(driver::Card card);

}  // namespace velgor::testing
