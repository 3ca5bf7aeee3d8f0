#include "channel/channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channel/socket_io.h"
#include "velgor.h"

namespace velgor::channel {
namespace {

// The directory of the default socket must be the user's own, or anyone
// could stand in for the driver.
bool owned_by_us(const std::string& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

class SocketTransport final : public Transport {
 public:
  int open() override {
    const std::string path = device_path();
    if (path.empty()) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc;
    do {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void close(int handle) override { ::close(handle); }

  bool roundtrip(int handle, std::span<const std::byte> request, wire::FrameHeader& reply_header,
                 std::span<std::byte> reply_payload) override {
    if (!send_fully(handle, request.data(), request.size())) return false;
    // The driver answers with one write; one readv usually takes header and
    // payload together, which saves a system call on every request.
    iovec iov[2] = {{&reply_header, sizeof reply_header},
                    {reply_payload.data(), reply_payload.size()}};
    ssize_t got;
    do {
      got = ::readv(handle, iov, 2);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    size_t have = static_cast<size_t>(got);
    if (have < sizeof reply_header) {
      if (!recv_fully(handle, reinterpret_cast<char*>(&reply_header) + have,
                    sizeof reply_header - have)) {
        return false;
      }
      have = sizeof reply_header;
    }
    const uint64_t size = uint64_t{reply_header.param_size} + reply_header.data_size;
    if (size > reply_payload.size()) return false;
    const size_t payload_have = have - sizeof reply_header;
    if (payload_have > size) return false;  // more than the header announced
    return recv_fully(handle, reply_payload.data() + payload_have, size - payload_have);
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
  if (where.private_dir) {
    const std::string dir = where.path.substr(0, where.path.rfind('/'));
    if (!owned_by_us(dir)) return {};
  }
  return std::move(where.path);
}

int open_device() {
  const int handle = g_transport.load()->open();
  return handle < 0 ? ERR_DEVICE_OPEN : handle;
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

  wire::FrameHeader reply{};
  // The reply is read into the same buffer: the request has been sent by then.
  if (!g_transport.load()->roundtrip(handle, {buffer, request_size}, reply, {buffer, reply_room})) {
    return wire::kStatusGenFailure;
  }
  if (!wire::check_reply(reply, code, param_size, data_out, param).empty()) {
    return wire::kStatusGenFailure;
  }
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

int32_t request_out_word(uint32_t code, const int32_t* word) {
  int32_t param = word ? *word : 0;
  int32_t out = 0;
  const int status =
      request_once(code, word ? &param : nullptr, word ? sizeof param : 0, &out, sizeof out);
  return map_result(status, out);
}

}  // namespace velgor::channel
