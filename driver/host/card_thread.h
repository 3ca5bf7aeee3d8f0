// The thread a host card's plugin is called on. A sound server's plugin may
// block for good inside any call when the server hangs or dies; the driver
// never calls it itself, it hands the call to the card's thread and waits a
// bounded time. A call past its deadline leaves the thread stuck: it is left
// behind (never joined), and every later call fails at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velgor::driver {

class CardThread {
 public:
  // A call into a plugin that takes longer than this is a plugin stuck.
  static constexpr std::chrono::milliseconds kCallDeadline{2000};

  CardThread();
  // Joins the thread unless it is stuck; a stuck one is left to itself.
  ~CardThread();
  CardThread(const CardThread&) = delete;
  CardThread& operator=(const CardThread&) = delete;

  // Runs `call` on the thread and waits for it at most `deadline`. false:
  // it did not finish in time (or the thread was stuck already).
  bool run(const std::function<void()>& call, std::chrono::milliseconds deadline = kCallDeadline);
  // Runs `call` on the thread after what is queued, without waiting.
  void post(std::function<void()> call, std::chrono::milliseconds deadline = kCallDeadline);
  // Whether a call overran its deadline: the thread is gone for good. Also
  // notices a posted call that overruns, when asked.
  bool stuck();
  // Whether nothing is queued or running.
  bool idle();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velgor::driver
