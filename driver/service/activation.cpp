/*
 * Checks the inherited descriptor step by step, throwing at the first mismatch, and changes its
 * flags only once it is known to be the right kind of socket.
 */
#include "service/activation.h"

#include <fcntl.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velgor::driver {

int activated_socket() {
  const int n = sd_listen_fds(1);
  // The library returns a negated errno value, so the text comes from -n, not errno.
  if (n < 0) throw std::runtime_error(std::string("socket activation: ") + std::strerror(-n));
  if (n == 0) return -1;
  if (n > 1) {
    throw std::runtime_error("socket activation: " + std::to_string(n) +
                             " sockets handed over, the driver serves one; set one "
                             "ListenStream= in velgor-driver.socket");
  }
  const int fd = SD_LISTEN_FDS_START;
  // Zero means another kind of socket and a negative value a failed check; both are refused.
  if (sd_is_socket_unix(fd, SOCK_STREAM, 1, nullptr, 0) <= 0) {
    throw std::runtime_error(
        "socket activation: the socket handed over is not a listening Unix stream socket");
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("socket activation: ") + std::strerror(errno));
  }
  return fd;
}

}  // namespace velgor::driver
