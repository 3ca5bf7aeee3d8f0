// Socket activation: systemd (or anything speaking its LISTEN_FDS protocol)
// opens the listening socket and starts the driver on the first connection.
#pragma once

namespace velgor::driver {

// The listening socket handed to this process, non-blocking and
// close-on-exec, or -1 when there is none and the driver makes its own.
// Takes the protocol's variables out of the environment, so programs the
// driver starts do not see them. Throws std::runtime_error when what was
// handed over is not one listening Unix stream socket.
int activated_socket();

}  // namespace velgor::driver
