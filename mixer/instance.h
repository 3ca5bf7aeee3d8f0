// One copy of the program per driver: an flock on a lock file beside the
// driver's socket. Copies started with different runtime directories against
// one driver find each other; copies against different drivers both run. The
// system drops the lock when the process ends, so a crashed copy never
// blocks the next start.
#pragma once

#include <string>

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result { Acquired, HeldElsewhere, Failed };
  // Failed: the lock file could not be used; Error() says why.
  Result Acquire();
  void Release();
  const std::string& Error() const { return error_; }

  // Where the library looks for the driver's socket: $VELGOR_DEVICE, else
  // $XDG_RUNTIME_DIR/ALSA32$, else /tmp/velgor-<uid>/ALSA32$.
  static std::string SocketPath();
  // The driver's socket (its real path, so that every name of it counts
  // once) with ".quorvane-lock" appended.
  static std::string LockPath();

 private:
  int fd_ = -1;
  std::string error_;
};
