// One copy of the program per user session: an flock on a lock file in the
// runtime directory. The system drops the lock when the process ends, so a
// crashed copy never blocks the next start.
#pragma once

#include <string>

class TInstanceLock {
 public:
  TInstanceLock() = default;
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  enum class Result { Acquired, HeldElsewhere, Failed };
  // Failed: the runtime directory or the lock file could not be used;
  // Error() says why.
  Result Acquire();
  void Release();
  const std::string& Error() const { return error_; }

  // $XDG_RUNTIME_DIR/quorvane.lock, or /tmp/velgor-<uid>/quorvane.lock.
  static std::string LockPath(std::string* error);

 private:
  int fd_ = -1;
  std::string error_;
};
