// The driver core in the same process as its caller: the way tests reach the
// driver without a socket, with a request log, fault injection and a manual
// clock. The velgor-driver service wraps the same core behind its socket.
//
// Contract used by the library's tests (tests/support); keep it stable.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/config.h"

namespace velgor::driver {

struct LoggedRequest {
  uint64_t connection;
  uint32_t code;
  std::vector<std::byte> param;  // the parameter area as received
  uint32_t data_size;            // the request's data area size
  int32_t result;                // the request's own result (out word / block result), or 0
  int32_t status;                // transport status sent back
};

class InProcessHost {
 public:
  explicit InProcessHost(Config config);
  ~InProcessHost();
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  // A new connection, as a socket accept would make. Waits tell what a
  // client process has seen: connections of one `client` are one process
  // (connect() without one: client 1).
  uint64_t connect();
  uint64_t connect(uint64_t client);
  // Closes a connection and the streams opened through it.
  void disconnect(uint64_t connection);
  // One request frame (header, then payload) in, its reply frame out. Blocks
  // while the request waits (mixer or stream wait). An empty result: the
  // frame was malformed and the connection is closed.
  std::vector<std::byte> exchange(uint64_t connection, std::span<const std::byte> request);

  std::vector<LoggedRequest> log() const;
  void clear_log();
  // Every open stream's recording file holds what the stream has played.
  void sync_recordings();
  // From now on requests of `code` that the fault's filters match are
  // answered as it says (see Fault); replaces an earlier fault of that code,
  // and a fault with times 0 takes it away.
  void set_fault(uint32_t code, Fault fault);
  // Moves the manual clock (Config::clock == ClockMode::Manual) and finishes
  // what became due: drained buffers, ended waits.
  void advance_clock(std::chrono::microseconds by);
  int open_connections() const;
  // Whether a request of the connection waits (a wait, or a host card's call).
  bool waiting(uint64_t connection) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velgor::driver
