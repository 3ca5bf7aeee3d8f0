#include "host/card_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace velgor::driver {

using Clock = std::chrono::steady_clock;

struct CardThread::State {
  // The card threads that run, for wait_for_all().
  struct Live {
    std::mutex mu;
    std::condition_variable ended;
    std::unordered_set<State*> threads;  // each held by its thread until it ends
  };
  static Live& live() {
    // Never destroyed: a thread left behind may end after the program's statics.
    static Live* const r = new Live;
    return *r;
  }

  struct Job {
    std::function<void()> call;
    std::chrono::milliseconds deadline;
  };
  struct Watched {
    uint32_t events = 0;
    std::shared_ptr<const Ready> ready;
    uint64_t generation = 0;  // a descriptor watched anew is another watch
  };

  std::mutex mu;
  std::condition_variable done;  // a job finished
  std::deque<Job> queue;
  std::unordered_map<int, Watched> fds;
  uint64_t generations = 0;
  uint64_t queued = 0;    // jobs handed over so far
  uint64_t finished = 0;  // jobs done so far
  bool running = false;   // a job or an event
  Clock::time_point due;  // when the running one overruns
  bool stuck = false;
  bool stopping = false;
  int wake_fd = -1;  // pokes the thread out of its poll
  std::thread::id self;

  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }

  // The thread itself polls anew after each job and event anyway.
  void poke() const {
    if (std::this_thread::get_id() == self) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // `mu` held, and released while `fn` runs.
  template <class Fn>
  void run_one(std::unique_lock<std::mutex>& lock, Fn&& fn, std::chrono::milliseconds deadline) {
    running = true;
    due = Clock::now() + deadline;
    lock.unlock();
    fn();
    lock.lock();
    running = false;
  }

  void serve() {
    std::vector<pollfd> polled;
    std::vector<uint64_t> polled_generation;
    std::unique_lock lock(mu);
    self = std::this_thread::get_id();
    for (;;) {
      if (!queue.empty()) {
        Job job = std::move(queue.front());
        queue.pop_front();
        run_one(
            lock,
            [&] {
              job.call();
              job.call = nullptr;  // what it holds goes here, not under the lock
            },
            job.deadline);
        ++finished;
        done.notify_all();
        continue;
      }
      if (stopping) return;
      polled.assign(1, pollfd{wake_fd, POLLIN, 0});
      polled_generation.assign(1, 0);
      for (const auto& [fd, w] : fds) {
        polled.push_back({fd, short(w.events), 0});
        polled_generation.push_back(w.generation);
      }
      lock.unlock();
      const int n = ::poll(polled.data(), nfds_t(polled.size()), -1);
      lock.lock();
      if (n < 0) continue;  // a signal
      if (polled[0].revents) {
        uint64_t pokes;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd, &pokes, sizeof pokes);
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        const auto it = fds.find(polled[i].fd);
        // Unwatched, or watched anew, since the poll: not this watch's event.
        if (it == fds.end() || it->second.generation != polled_generation[i]) continue;
        const uint32_t events =
            uint32_t(polled[i].revents) & (it->second.events | POLLERR | POLLHUP | POLLNVAL);
        if (!events) continue;
        const auto ready = it->second.ready;
        run_one(lock, [&] { (*ready)(events); }, kCallDeadline);
      }
    }
  }

  // `mu` held.
  bool overran() {
    if (!stuck && running && Clock::now() >= due) stuck = true;
    return stuck;
  }
};

CardThread::CardThread() : state_(std::make_shared<State>()) {
  state_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state_->wake_fd < 0) throw std::system_error(errno, std::generic_category(), "a card thread's eventfd");
  // The thread holds the state: a stuck one outlives this object.
  State::Live& r = State::live();
  {
    std::lock_guard lock(r.mu);
    r.threads.insert(state_.get());
  }
  std::thread([s = state_, &r] {
    s->serve();
    std::lock_guard lock(r.mu);
    r.threads.erase(s.get());
    r.ended.notify_all();
  }).detach();
}

CardThread::~CardThread() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->poke();
  // Not joined: a thread inside a plugin may never come back. One that is
  // not stuck ends once it has done what is queued.
}

bool CardThread::run(const std::function<void()>& call, std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.overran()) return false;
  s.queue.push_back({call, deadline});
  const uint64_t mine = ++s.queued;
  s.poke();
  while (s.finished < mine) {
    if (s.overran()) return false;
    // What runs ahead of this one counts against its own deadline.
    const Clock::time_point until = s.running ? s.due : Clock::now() + deadline;
    s.done.wait_until(lock, until);
  }
  return true;
}

void CardThread::post(std::function<void()> call, std::chrono::milliseconds deadline) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Queued even when the thread is stuck: what the call holds may be what
  // the plugin is stuck in, and letting go of it here could block too.
  s.queue.push_back({std::move(call), deadline});
  ++s.queued;
  s.poke();
}

void CardThread::wait_for_all(Clock::time_point deadline) {
  State::Live& r = State::live();
  std::unique_lock lock(r.mu);
  for (;;) {
    bool waited_for = false;
    for (State* s : r.threads) {
      std::lock_guard state_lock(s->mu);
      if (s->stopping && !s->overran()) waited_for = true;
    }
    if (!waited_for || Clock::now() >= deadline) return;
    // A call may overrun meanwhile: looked at again now and then.
    r.ended.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(10)));
  }
}

bool CardThread::stuck() {
  std::lock_guard lock(state_->mu);
  return state_->overran();
}

bool CardThread::idle() {
  std::lock_guard lock(state_->mu);
  return state_->finished == state_->queued;
}

void CardThread::watch(int fd, uint32_t events, Ready ready) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.fds[fd] = {events, std::make_shared<const Ready>(std::move(ready)), ++s.generations};
  s.poke();
}

void CardThread::unwatch(int fd) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.fds.erase(fd);
  s.poke();
}

}  // namespace velgor::driver
