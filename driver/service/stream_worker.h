// A thread that serves connections holding streams, moved to it from the
// main loop once a stream is open, so that streams run on as many cores as
// there are workers. A stream's data requests (write, read, status, a wait
// answered at once) are answered under that stream's lock alone; every
// other request goes through the core under the core lock, as in the main
// loop. The main loop, which ticks the core's clock, sleeps meanwhile: a
// worker wakes it only when a request moved the core's next deadline
// before the main loop's own wake (a stream started, a wait parked).
#pragma once

#include <atomic>
#include <thread>
#include <vector>

#include "service/loop.h"

namespace velgor::driver {

class StreamWorker final : public Loop {
 public:
  // `main`: woken when a deadline comes before its wake. `paced`: the
  // clock is real, so a data request can move a stream's next event too.
  // Throws std::runtime_error when its descriptors or thread cannot be had.
  StreamWorker(Shared& shared, Loop& main, bool paced);
  ~StreamWorker() override;

 private:
  void run();
  void submit(Conn& c, const wire::FrameHeader& h, std::span<const std::byte> payload) override;

  Loop& main_;
  const bool paced_;
  std::atomic<bool> stopping_{false};
  std::vector<std::byte> scratch_;  // replies of data requests are built here
  std::thread thread_;
};

}  // namespace velgor::driver
