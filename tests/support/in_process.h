// The library against the driver core in the same process: a transport that
// hands every frame to an InProcessHost, counts the device handles opened and
// closed, and keeps each request as the library sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "core/config.h"
#include "core/host.h"

namespace velgor::testing {

struct SentRequest {
  uint32_t code;
  std::vector<std::byte> param;
  std::vector<std::byte> data;  // the data area as it left the library

  int32_t param_word() const;   // the parameter word of a word-shaped request
};

class InProcessTransport final : public channel::Transport {
 public:
  // Builds a host on `config`, installs this transport and runs the
  // library's start-up against it.
  explicit InProcessTransport(driver::Config config);
  // Puts the socket transport back.
  ~InProcessTransport() override;
  InProcessTransport(const InProcessTransport&) = delete;
  InProcessTransport& operator=(const InProcessTransport&) = delete;

  driver::InProcessHost& host() { return *host_; }
  // What the start-up returned when this transport was installed.
  int32_t startup_result() const { return startup_result_; }
  // Runs the start-up again (after changing faults, for instance).
  int32_t restart();

  // While set, opening the device fails as if no driver ran.
  void set_device_missing(bool missing);

  int opens() const;
  int closes() const;
  std::vector<SentRequest> sent() const;
  // Forgets the requests and the handle counts so far.
  void clear();

  int open() override;
  void close(int handle) override;
  // The in-process driver answers at once or parks on the manual clock: no deadline.
  bool roundtrip(int handle, std::span<const std::byte> request, wire::FrameHeader& reply_header,
                 std::span<std::byte> reply_payload, channel::Clock::time_point) override;
  void drop(int handle) override;
  // How many connections the library dropped after a failed exchange.
  int drops() const;

 private:
  std::unique_ptr<driver::InProcessHost> host_;
  int32_t startup_result_ = 0;
  mutable std::mutex mutex_;
  std::map<int, uint64_t> connections_;
  std::set<int> dropped_;
  int next_handle_ = 3;
  int opens_ = 0;
  int closes_ = 0;
  int drops_ = 0;
  bool device_missing_ = false;
  std::vector<SentRequest> sent_;
};

// A control of a test card.
driver::Control make_control(std::string name, driver::ControlType type, uint32_t count,
                             int64_t min, int64_t max, std::vector<int64_t> value,
                             uint32_t index = 0);
driver::Control make_enumerated(std::string name, std::vector<std::string> items,
                                std::vector<int64_t> value, uint32_t index = 0);

// A card with the given chip driver name and controls, and one PCM instance
// with `playback_channels` playback and 2 capture channels.
driver::Card make_card(std::string driver_name, std::vector<driver::Control> controls,
                       uint32_t playback_channels = 2);

}  // namespace velgor::testing
