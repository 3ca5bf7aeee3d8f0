/*
 * Holds an exclusive flock for as long as the descriptor stays open. Acquire derives the lock file
 * from the socket path, opens or creates it and tries the lock without waiting; Release or the
 * destructor closes it.
 */
#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

InstanceLock::~InstanceLock() { Release(); }

std::string InstanceLock::SocketPath() {
  // A variable that is set but empty counts as unset.
  if (const char* device = std::getenv("VELGOR_DEVICE"); device && *device) return device;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::string(runtime) + "/ALSA32$";
  }
  return "/tmp/velgor-" + std::to_string(::getuid()) + "/ALSA32$";
}

std::string InstanceLock::LockPath() {
  // The library found the driver there already, and checked a private
  // directory's owner.
  std::string socket = SocketPath();
  // realpath fails while the socket does not exist; the path is then used as given.
  if (char* real = ::realpath(socket.c_str(), nullptr)) {
    socket = real;
    std::free(real);
  }
  return socket + ".quorvane-lock";
}

InstanceLock::Result InstanceLock::Acquire() {
  const std::string path = LockPath();
  // O_CLOEXEC keeps the descriptor from programs started later, which would otherwise hold the
  // lock after this one ends.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may change it.
    const bool held = errno == EWOULDBLOCK;
    error_ = path + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return held ? Result::HeldElsewhere : Result::Failed;
  }
  return Result::Acquired;
}

void InstanceLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock; the file stays for the next start
  fd_ = -1;
}
