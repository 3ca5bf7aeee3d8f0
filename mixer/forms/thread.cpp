#include "forms/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace forms {

void TThread::Handle::Terminate() const { state_->terminated.store(true); }

void TThread::Handle::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->finished; });
}

bool TThread::Handle::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->finished; });
}

bool TThread::Handle::Finished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

TThread::TThread() { handle_.state_ = std::make_shared<Handle::State>(); }

TThread::~TThread() {
  // A thread that still runs cannot be left behind with its object gone.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      Terminate();
      thread_.join();
    }
  }
}

void TThread::Resume() {
  if (started_) return;
  started_ = true;
  // Read before the start: a self-freeing object may be gone at any moment
  // after it.
  const bool frees_itself = free_on_terminate_;
  std::thread t(&TThread::Run, this);
  // Nobody joins an object that frees itself.
  if (frees_itself) {
    t.detach();
  } else {
    thread_ = std::move(t);
  }
}

void TThread::Run(TThread* self) {
  // Lower priorities through the nice value of this thread; a raise needs
  // rights that a desktop program has not, and is skipped when refused.
  int nice_delta = 0;
  switch (self->priority_) {
    case Priority::Idle: nice_delta = 19; break;
    case Priority::Lower: nice_delta = 5; break;
    case Priority::Normal: break;
    case Priority::Higher: nice_delta = -5; break;
  }
  if (nice_delta != 0) {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    const int now = ::getpriority(PRIO_PROCESS, tid);
    (void)::setpriority(PRIO_PROCESS, tid, now + nice_delta);
  }
  self->Execute();
  const std::shared_ptr<Handle::State> state = self->handle_.state_;
  if (self->free_on_terminate_) delete self;
  std::lock_guard lock(state->mutex);
  state->finished = true;
  state->cv.notify_all();
}

}  // namespace forms
