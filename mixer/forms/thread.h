// A thread object: created suspended, given a priority, resumed; Execute
// polls Terminated(). With FreeOnTerminate the object deletes itself when
// Execute returns; its owner can still wait for that through a Waiter taken
// before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace forms {

class TThread {
 public:
  enum class Priority { Idle, Lower, Normal, Higher };

  // Ends when Execute has returned (and a self-freeing object is gone).
  class Waiter {
   public:
    void Wait() const;
    bool Finished() const;

   private:
    friend class TThread;
    struct State {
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
  void Terminate() { terminated_.store(true); }
  bool Terminated() const { return terminated_.load(); }
  Waiter GetWaiter() const { return waiter_; }
  // Waits until Execute has returned. Not for self-freeing objects: use a
  // Waiter taken before Resume.
  void WaitFor() const { waiter_.Wait(); }

 protected:
  virtual void Execute() = 0;

 private:
  static void Run(TThread* self);

  std::atomic<bool> terminated_{false};
  bool free_on_terminate_ = false;
  bool started_ = false;
  Priority priority_ = Priority::Normal;
  Waiter waiter_;
  std::thread thread_;
};

}  // namespace forms
