// The thread a host card's plugin is called on. A sound server's plugin may
// block for good inside any call when the server hangs or dies; the driver
// never calls it itself, it hands the call to the card's thread. The thread
// also watches the card's descriptors (its control device, its streams'
// devices) and hears their events itself, so that a device's wake-up costs
// no other thread anything. Every call and every event has a deadline: one
// that overruns leaves the thread stuck, and it is left behind (never
// joined); what is handed to it from then on is kept, never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/watch.h"

namespace velgor::driver {

class CardThread final : public DescriptorWatch {
 public:
  // A call into a plugin that takes longer than this is a plugin stuck.
  static constexpr std::chrono::milliseconds kCallDeadline{2000};

  // Throws std::system_error when its descriptor or thread cannot be had.
  CardThread();
  // Ends the thread once what is queued is done, unless it is stuck; never
  // waits for it.
  ~CardThread() override;
  CardThread(const CardThread&) = delete;
  CardThread& operator=(const CardThread&) = delete;

  // Runs `call` on the thread and waits for it at most `deadline`. false:
  // it did not finish in time (or the thread was stuck already).
  bool run(const std::function<void()>& call, std::chrono::milliseconds deadline = kCallDeadline);
  // Runs `call` on the thread after what is queued, without waiting.
  void post(std::function<void()> call, std::chrono::milliseconds deadline = kCallDeadline);
  // Whether a call or an event overran its deadline: the thread is gone
  // for good.
  bool stuck();
  // Whether nothing is queued or running.
  bool idle();
  // At the program's end: waits, at most until `deadline`, until every
  // card thread whose owner has let go of it has done what was handed to
  // it (the last frames of an output, a device's close). One stuck in a
  // call past its deadline is not waited for.
  static void wait_for_all(std::chrono::steady_clock::time_point deadline);

  // Descriptors heard on the thread: `ready` runs there, with the call
  // deadline. Callable from any thread; once unwatch returns, the old
  // `ready` is not called again (unless from inside it).
  void watch(int fd, uint32_t events, Ready ready) override;
  void unwatch(int fd) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velgor::driver
