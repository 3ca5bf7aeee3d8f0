#include "channel/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "velgor.h"

namespace velgor::channel {
namespace {

thread_local std::string t_failure;

int ms_left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
}

// `allowed_ms`: what the request was given, its wait's own timeout included.
std::string timed_out(int allowed_ms) {
  return "the driver did not answer within " + std::to_string(allowed_ms) +
         " ms (set VELGOR_TIMEOUT_MS for a slower machine)";
}

// One exchange's deadline and, for messages, how long it was given.
struct Deadline {
  Clock::time_point at;
  int allowed_ms;
};

// Waits until `fd` is ready for `events`; false when the deadline passed first.
bool ready_before(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms_left(deadline.at));
    if (n > 0) return true;  // ready, or hung up: the read or write says which
    if (n == 0) {
      note_failure(timed_out(deadline.allowed_ms));
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Moves exactly `size` bytes with `io` (a send or a recv that returns what
// it moved) before the deadline, waiting for `events` when the socket is full
// or empty. `closed` says what a closed connection means here.
template <typename Io>
bool move_before(int fd, size_t size, short events, const Deadline& deadline, const char* closed,
                 Io io) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = io(done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      if (!ready_before(fd, events, deadline)) return false;
    } else {
      note_failure(closed);
      return false;
    }
  }
  return true;
}

bool send_before(int fd, const std::byte* p, size_t size, const Deadline& deadline) {
  return move_before(fd, size, POLLOUT, deadline, "the connection to the driver is closed",
                     [&](size_t at, size_t left) { return ::send(fd, p + at, left, MSG_NOSIGNAL); });
}

// Reads exactly `size` bytes before the deadline.
bool recv_before(int fd, std::byte* p, size_t size, const Deadline& deadline) {
  return move_before(fd, size, POLLIN, deadline,
                     "the driver closed the connection in the middle of a reply",
                     [&](size_t at, size_t left) { return ::recv(fd, p + at, left, 0); });
}

// The directory of the socket decides who may stand in for the driver: it
// must be the user's (or root's) and writable by no one else. The private
// directory under /tmp must be closed to everyone else altogether.
bool directory_safe(const std::string& path, bool private_dir) {
  const std::string dir = path.rfind('/') == std::string::npos
                              ? std::string(".")
                              : path.substr(0, std::max<size_t>(path.rfind('/'), 1));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (!private_dir) return true;  // nothing there: the connect says so
    note_failure("no driver: " + dir + " is missing; start velgor-driver");
    return false;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string refuse = "refusing the driver socket " + path + ": its directory " + dir;
  if (!S_ISDIR(st.st_mode)) {
    note_failure(refuse + " is not a directory");
    return false;
  }
  const uid_t me = ::getuid();
  if (st.st_uid != me && (private_dir || st.st_uid != 0)) {
    note_failure(refuse + " belongs to uid " + std::to_string(st.st_uid) + ", not to you (uid " +
                 std::to_string(me) + ")");
    return false;
  }
  if ((st.st_mode & (private_dir ? 077 : 022)) != 0) {
    note_failure(refuse + " is open to other users (mode " + mode +
                 "); use a private directory (XDG_RUNTIME_DIR or VELGOR_DEVICE)");
    return false;
  }
  return true;
}

// Only a driver of the user's own, or root's, may answer: anyone else could
// feed the caller whatever it likes.
bool peer_trusted(int fd, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    note_failure("cannot tell who serves " + path + ": refused");
    return false;
  }
  const uid_t me = ::getuid();
  if (cred.uid == me || cred.uid == 0) return true;
  note_failure("refusing the driver at " + path + ": it runs as uid " + std::to_string(cred.uid) +
               ", not as you (uid " + std::to_string(me) + ") or root");
  return false;
}

// A driver that turns this user away says so at once and closes: the
// request may not have gone out, but the answer is there to read.
bool refusal_waiting(int fd, wire::FrameHeader& reply) {
  const ssize_t n = ::recv(fd, &reply, sizeof reply, MSG_DONTWAIT);
  return n == ssize_t(sizeof reply) && reply.magic == wire::kReplyMagic &&
         reply.code_or_status == uint32_t(wire::kStatusRefused);
}

std::string refused_message() {
  return "the driver at " + wire::device_location().path + " refused this user (uid " +
         std::to_string(::getuid()) +
         "): it serves only its own user's processes; start velgor-driver as this user";
}

std::string connect_failure(int error, const std::string& path) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "permission denied on the driver socket " + path +
             ": it is not yours, or its directory is closed to you";
    case ENOENT:
    case ECONNREFUSED:
      return "no driver at " + path + ": start velgor-driver";
    default:
      return "cannot connect to the driver at " + path + ": " + std::strerror(error);
  }
}

class SocketTransport final : public Transport {
 public:
  int open() override {
    const wire::DeviceLocation where = wire::device_location();
    const std::string& path = where.path;
    if (!directory_safe(path, where.private_dir)) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
      note_failure("the driver socket path is too long: " + path);
      return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking throughout: every step has the request deadline.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      note_failure(std::string("no socket: ") + std::strerror(errno));
      return -1;
    }
    const int allowed_ms = request_timeout_ms();
    const auto deadline = Clock::now() + std::chrono::milliseconds(allowed_ms);
    for (;;) {
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
      if (errno == EINTR) continue;
      // A full backlog: the driver is not accepting. Try again until the deadline.
      if (errno == EAGAIN && Clock::now() < deadline) {
        ::usleep(5000);
        continue;
      }
      note_failure(errno == EAGAIN ? "the driver at " + path + " accepts no connection: " +
                                         timed_out(allowed_ms)
                                   : connect_failure(errno, path));
      ::close(fd);
      return -1;
    }
    if (!peer_trusted(fd, path)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void close(int handle) override { ::close(handle); }

  void drop(int handle) override { ::shutdown(handle, SHUT_RDWR); }

  bool roundtrip(int handle, std::span<const std::byte> request, wire::FrameHeader& reply_header,
                 std::span<std::byte> reply_payload, Clock::time_point until) override {
    const Deadline deadline{until, ms_left(until)};
    if (!send_before(handle, request.data(), request.size(), deadline)) return refusal_waiting(handle, reply_header);
    // The driver answers with one write; one readv usually takes header and
    // payload together, which saves a system call on every request. A byte
    // beyond the room means the server sent more than any reply may be.
    std::byte beyond;
    iovec iov[3] = {{&reply_header, sizeof reply_header},
                    {reply_payload.data(), reply_payload.size()},
                    {&beyond, 1}};
    ssize_t got;
    for (;;) {
      got = ::readv(handle, iov, 3);
      if (got >= 0) break;
      if (errno == EINTR) continue;
      if (errno == EAGAIN && ready_before(handle, POLLIN, deadline)) continue;
      if (errno != EAGAIN) note_failure("the connection to the driver is closed");
      return false;
    }
    if (got == 0) {
      note_failure("the driver closed the connection without a reply");
      return false;
    }
    size_t have = static_cast<size_t>(got);
    if (have < sizeof reply_header) {
      if (!recv_before(handle, reinterpret_cast<std::byte*>(&reply_header) + have,
                       sizeof reply_header - have, deadline)) {
        return false;
      }
      have = sizeof reply_header;
    }
    const uint64_t size = uint64_t{reply_header.param_size} + reply_header.data_size;
    const size_t payload_have = have - sizeof reply_header;
    if (size > reply_payload.size() || payload_have > size) {
      // The header announced more than the room, or more came than it announced.
      note_failure("the driver's reply is longer than the request allows");
      return false;
    }
    return recv_before(handle, reply_payload.data() + payload_have, size - payload_have, deadline);
  }
};

SocketTransport g_socket;
std::atomic<Transport*> g_transport{&g_socket};

}  // namespace

void set_transport(Transport* transport) {
  g_transport.store(transport ? transport : &g_socket);
}

std::string device_path() {
  wire::DeviceLocation where = wire::device_location();
  if (!directory_safe(where.path, where.private_dir)) return {};
  return std::move(where.path);
}

int request_timeout_ms() {
  static const int timeout = [] {
    constexpr int kDefault = 5000;
    const char* env = std::getenv("VELGOR_TIMEOUT_MS");
    if (!env || !*env) return kDefault;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    // A day at most: the sum with a wait's timeout must stay in range.
    return *end == '\0' && v > 0 && v <= 86'400'000 ? static_cast<int>(v) : kDefault;
  }();
  return timeout;
}

std::string last_failure() { return t_failure; }

void note_failure(std::string why) { t_failure = std::move(why); }

int open_device() {
  t_failure.clear();
  const int handle = g_transport.load()->open();
  if (handle >= 0) return handle;
  if (t_failure.empty()) note_failure("the driver device could not be opened");
  return ERR_DEVICE_OPEN;
}

void close_device(int handle) {
  if (handle >= 0) g_transport.load()->close(handle);
}

int send_request(int handle, uint32_t code, void* param, uint32_t param_size, void* data,
                 uint32_t data_size) {
  if (handle < 0) return wire::kStatusNoDevice;
  const auto shape = wire::shape_of(code);
  if (!shape) return wire::kStatusBadCommand;
  if (param_size != wire::param_size_of(shape->param) || (param_size && !param)) {
    return wire::kStatusBadCommand;
  }

  // Sample buffers travel one way only; every other data area both ways.
  uint32_t data_out = data_size;  // bytes sent in the request
  uint32_t data_back = data_size; // room for the reply's data
  if (shape->data == wire::DataKind::ReadBuffer) data_out = 0;
  if (shape->data == wire::DataKind::WriteBuffer) data_back = 0;
  if ((data_out || data_back) && !data) return wire::kStatusBadCommand;

  wire::FrameHeader header{wire::kRequestMagic, code, param_size, data_out};
  if (!wire::check_request(header, param).empty()) return wire::kStatusBadCommand;

  // One frame in one buffer keeps a request to one send. Small requests
  // (every control request) stay on the stack.
  const size_t request_size = sizeof header + param_size + data_out;
  const size_t reply_room = param_size + data_back;
  std::byte stack_buffer[1024];
  std::vector<std::byte> heap_buffer;
  std::byte* buffer = stack_buffer;
  const size_t need = std::max(request_size, reply_room);
  if (need > sizeof stack_buffer) {
    heap_buffer.resize(need);
    buffer = heap_buffer.data();
  }
  std::memcpy(buffer, &header, sizeof header);
  if (param_size) std::memcpy(buffer + sizeof header, param, param_size);
  if (data_out) std::memcpy(buffer + sizeof header + param_size, data, data_out);

  // A wait may take its own timeout beyond the usual deadline.
  int64_t allowed_ms = request_timeout_ms();
  if (code == REQ_MIXER_WAIT || code == REQ_PCM_WAIT) {
    request_block block;
    std::memcpy(&block, param, sizeof block);
    if (block.value > 0) allowed_ms += block.value;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(allowed_ms);

  Transport* transport = g_transport.load();
  wire::FrameHeader reply{};
  // The reply is read into the same buffer: the request has been sent by then.
  if (!transport->roundtrip(handle, {buffer, request_size}, reply, {buffer, reply_room},
                            deadline)) {
    transport->drop(handle);
    return wire::kStatusGenFailure;
  }
  if (const auto why = wire::check_reply(reply, code, param_size, data_out, param); !why.empty()) {
    // Out of step with the driver: nothing more on this connection can be trusted.
    note_failure("malformed reply from the driver (" + std::string(why) + ")");
    transport->drop(handle);
    return wire::kStatusGenFailure;
  }
  if (reply.code_or_status == uint32_t(wire::kStatusRefused)) note_failure(refused_message());
  if (reply.code_or_status != wire::kStatusOk) return static_cast<int>(reply.code_or_status);
  if (param_size) std::memcpy(param, buffer, param_size);
  if (reply.data_size) std::memcpy(data, buffer + param_size, reply.data_size);
  return wire::kStatusOk;
}

int32_t map_result(int status, int32_t driver_value) {
  return status == wire::kStatusOk ? driver_value : ERR_REQUEST_FAILED;
}

int request_once(uint32_t code, void* param, uint32_t param_size, void* data,
                 uint32_t data_size) {
  const int handle = open_device();
  if (handle < 0) return wire::kStatusNoDevice;
  const int status = send_request(handle, code, param, param_size, data, data_size);
  close_device(handle);
  return status;
}

int32_t wait_in_slices(int32_t timeout, const std::function<int32_t(int32_t)>& one_wait) {
  if (timeout == 0) return one_wait(0);
  const auto end = Clock::now() + std::chrono::milliseconds(timeout);
  for (;;) {
    int32_t slice = kWaitSliceMs;
    if (timeout > 0) {
      slice = std::min(slice, static_cast<int32_t>(ms_left(end)));
      if (slice <= 0) return VELGOR_ETIMEDOUT;
    }
    const int32_t r = one_wait(slice);
    if (r != VELGOR_ETIMEDOUT) return r;
  }
}

int32_t request_out_word(uint32_t code, const int32_t* word) {
  int32_t param = word ? *word : 0;
  int32_t out = 0;
  const int status =
      request_once(code, word ? &param : nullptr, word ? sizeof param : 0, &out, sizeof out);
  return map_result(status, out);
}

}  // namespace velgor::channel
