#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channel/wire.h"

TInstanceLock::~TInstanceLock() { Release(); }

std::string TInstanceLock::LockPath() {
  // The library found the driver there already, and checked a private
  // directory's owner.
  std::string socket = velgor::wire::device_location().path;
  if (char* real = ::realpath(socket.c_str(), nullptr)) {
    socket = real;
    std::free(real);
  }
  return socket + ".quorvane-lock";
}

TInstanceLock::Result TInstanceLock::Acquire() {
  const std::string path = LockPath();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) {
    error_ = path + ": " + std::strerror(errno);
    return Result::Failed;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    error_ = path + ": " + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    return held ? Result::HeldElsewhere : Result::Failed;
  }
  return Result::Acquired;
}

void TInstanceLock::Release() {
  if (fd_ >= 0) ::close(fd_);  // drops the lock; the file stays for the next start
  fd_ = -1;
}
