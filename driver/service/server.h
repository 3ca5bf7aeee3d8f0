// The velgor-driver service: a main epoll loop that accepts and serves every
// connection without blocking, and stream workers (one per core at most)
// that take over each connection once it holds a stream. Waits park in the
// core and finish when a change, room in a buffer or their deadline comes,
// so a waiting client holds up no other.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/config.h"

namespace velgor::driver {

struct ServerOptions {
  std::string socket_path;
  bool default_location = false;  // the path is /tmp/velgor-<uid>/ALSA32$: make its directory
  // A listening socket handed over by socket activation: served in place of
  // socket_path, and left in place at the end.
  int activated_fd = -1;
  // A connection that sends and takes nothing for this long is closed,
  // unless a request of it waits or it holds streams.
  std::chrono::milliseconds idle_timeout{30'000};
};

// The socket path the library uses: $VELGOR_DEVICE, $XDG_RUNTIME_DIR/ALSA32$,
// or /tmp/velgor-<uid>/ALSA32$ (default_location set).
ServerOptions default_socket();

class Server {
 public:
  Server(Config config, ServerOptions options);
  ~Server();
  // Binds the socket. Returns 0 when it serves, 1 when a live driver already
  // answers there (said on stdout), or throws std::runtime_error.
  int bind();
  // Where it serves: the path bound, also of a socket handed over.
  const std::string& socket_path() const;
  // Serves until SIGTERM or SIGINT.
  void run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velgor::driver
