// A thread object: created suspended, given a priority, resumed; Execute
// polls Terminated(). With FreeOnTerminate the object deletes itself when
// Execute returns; its owner keeps a Handle, taken before, through which it
// can still ask it to end and wait for that, whenever the object went away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace forms {

class TThread {
 public:
  enum class Priority { Idle, Lower, Normal, Higher };

  // Outlives the thread object. Wait ends when Execute has returned (and a
  // self-freeing object is gone).
  class Handle {
   public:
    void Terminate() const;
    void Wait() const;
    // False when it did not end within `timeout`.
    bool WaitFor(std::chrono::milliseconds timeout) const;
    bool Finished() const;

   private:
    friend class TThread;
    struct State {
      std::atomic<bool> terminated{false};
      mutable std::mutex mutex;
      mutable std::condition_variable cv;
      bool finished = false;
    };
    std::shared_ptr<State> state_;
  };

  // Always created suspended; Resume starts it.
  TThread();
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void SetFreeOnTerminate(bool free) { free_on_terminate_ = free; }
  void SetPriority(Priority priority) { priority_ = priority; }
  Priority GetPriority() const { return priority_; }
  void Resume();
  // Asks Execute to end at its next test of Terminated().
  void Terminate() { handle_.Terminate(); }
  bool Terminated() const { return handle_.state_->terminated.load(); }
  Handle GetHandle() const { return handle_; }
  // Waits until Execute has returned. Not for self-freeing objects: use a
  // Handle taken before Resume.
  void WaitFor() const { handle_.Wait(); }

 protected:
  virtual void Execute() = 0;

 private:
  static void Run(TThread* self);

  bool free_on_terminate_ = false;
  bool started_ = false;
  Priority priority_ = Priority::Normal;
  Handle handle_;
  std::thread thread_;
};

}  // namespace forms
