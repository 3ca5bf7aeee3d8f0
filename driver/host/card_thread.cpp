#include "host/card_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velgor::driver {

using Clock = std::chrono::steady_clock;

struct CardThread::State {
  struct Job {
    std::function<void()> call;
    std::chrono::milliseconds deadline;
  };
  std::mutex mu;
  std::condition_variable wake;  // work for the thread, or stop
  std::condition_variable done;  // a job finished
  std::deque<Job> queue;
  uint64_t queued = 0;    // jobs handed over so far
  uint64_t finished = 0;  // jobs done so far
  bool running = false;
  Clock::time_point due;  // when the running job overruns
  bool stuck = false;
  bool stopping = false;

  void serve() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;
      Job job = std::move(queue.front());
      queue.pop_front();
      running = true;
      due = Clock::now() + job.deadline;
      lock.unlock();
      job.call();
      job.call = nullptr;  // what it holds goes here, not under the lock
      lock.lock();
      running = false;
      ++finished;
      done.notify_all();
    }
  }

  // `mu` held.
  bool overran() {
    if (!stuck && running && Clock::now() >= due) stuck = true;
    return stuck;
  }
};

CardThread::CardThread() : state_(std::make_shared<State>()) {
  // The thread holds the state: a stuck one outlives this object.
  std::thread([s = state_] { s->serve(); }).detach();
}

CardThread::~CardThread() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
  // Not joined: a thread inside a plugin may never come back. One that is
  // not stuck ends once it has done what is queued.
}

bool CardThread::run(const std::function<void()>& call, std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.overran()) return false;
  s.queue.push_back({call, deadline});
  const uint64_t mine = ++s.queued;
  s.wake.notify_all();
  while (s.finished < mine) {
    if (s.overran()) return false;
    // Jobs ahead of this one count against their own deadlines.
    const Clock::time_point until = s.running ? s.due : Clock::now() + deadline;
    s.done.wait_until(lock, until);
  }
  return true;
}

void CardThread::post(std::function<void()> call, std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stuck) return;
  s.queue.push_back({std::move(call), deadline});
  ++s.queued;
  s.wake.notify_all();
}

bool CardThread::stuck() {
  std::lock_guard lock(state_->mu);
  return state_->overran();
}

bool CardThread::idle() {
  std::lock_guard lock(state_->mu);
  return state_->finished == state_->queued;
}

}  // namespace velgor::driver
