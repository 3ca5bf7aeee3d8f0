#include "instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

TInstanceLock::~TInstanceLock() { Release(); }

std::string TInstanceLock::LockPath(std::string* error) {
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    dir = runtime;
  } else {
    dir = "/tmp/velgor-" + std::to_string(::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = dir + ": " + std::strerror(errno);
      return {};
    }
    struct stat st {};
    // Someone else's directory in /tmp could be used to block or fake us.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      *error = dir + ": not a directory owned by this user";
      return {};
    }
  }
  return dir + "/quorvane.lock";
}

TInstanceLock::Result TInstanceLock::Acquire() {
  const std::string path = LockPath(&error_);
  if (path.empty()) return Result::Failed;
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
