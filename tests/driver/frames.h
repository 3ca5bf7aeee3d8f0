// Raw request frames for the driver tests, in-process and over the socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "channel/wire.h"
#include "velgor.h"

namespace velgor::driver::test {

// Builds request frames as a header, the param bytes and the data bytes back to back, and splits
// replies of the same layout into a Reply. Nothing checks that sizes suit the request code, so
// tests can build malformed frames with the same helpers. A reply held whole in memory goes
// through parse_reply, while SocketClient reads one from a stream, taking the sizes from the
// header first.
inline std::vector<std::byte> frame(uint32_t code, const void* param, uint32_t param_size,
                                    const void* data, uint32_t data_size) {
  wire::FrameHeader h{wire::kRequestMagic, code, param_size, data_size};
  std::vector<std::byte> out(sizeof h + param_size + data_size);
  std::memcpy(out.data(), &h, sizeof h);
  // The size checks let callers pass a null pointer with size 0, which memcpy does not allow even
  // for zero bytes.
  if (param_size) std::memcpy(out.data() + sizeof h, param, param_size);
  if (data_size) std::memcpy(out.data() + sizeof h + param_size, data, data_size);
  return out;
}

// Sends the objects' own bytes, so both types must be trivially copyable; a vector would send its
// internals and not its elements.
template <class P, class D>
std::vector<std::byte> frame(uint32_t code, const P& param, const D& data) {
  return frame(code, &param, sizeof param, &data, sizeof data);
}

// The zeroed data area is the room for the answer: 4 bytes for an out word.
inline std::vector<std::byte> word_frame(uint32_t code, int32_t word, uint32_t data_size) {
  std::vector<std::byte> data(data_size);
  return frame(code, &word, 4, data.data(), data_size);
}

inline request_block block(int32_t target, int32_t value = 0, int32_t device = 0,
                           int32_t byte_count = 0) {
  return request_block{target, value, device, byte_count, 0};
}

// A reply split into its parts.
struct Reply {
  wire::FrameHeader header{};
  std::vector<std::byte> param;
  std::vector<std::byte> data;

  int32_t status() const { return int32_t(header.code_or_status); }
  int32_t word() const {  // out word in the data area
    // Stays 0 when there are fewer than four data bytes, so a missing word reads like a zero one.
    int32_t v = 0;
    if (data.size() >= 4) std::memcpy(&v, data.data(), 4);
    return v;
  }
  int32_t result() const {  // block result
    int32_t v = 0;
    // The result follows four 32-bit fields, hence offset 16. A param area of another size is no
    // block and gives 0.
    if (param.size() == sizeof(request_block)) std::memcpy(&v, param.data() + 16, 4);
    return v;
  }
  template <class T>
  T record() const {
    T v{};
    // Short data leaves the rest of the record zero, and longer data is cut off.
    std::memcpy(&v, data.data(), std::min(sizeof v, data.size()));
    return v;
  }
};

inline std::optional<Reply> parse_reply(const std::vector<std::byte>& bytes) {
  Reply r;
  if (bytes.size() < sizeof r.header) return std::nullopt;
  std::memcpy(&r.header, bytes.data(), sizeof r.header);
  // The length must match exactly, so trailing bytes are refused just as a cut reply is.
  if (bytes.size() != sizeof r.header + r.header.param_size + r.header.data_size) return std::nullopt;
  const auto* p = bytes.data() + sizeof r.header;
  r.param.assign(p, p + r.header.param_size);
  r.data.assign(p + r.header.param_size, p + r.header.param_size + r.header.data_size);
  return r;
}

// One connection to a driver socket.
class SocketClient {
 public:
  explicit SocketClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the zeroed address keeps its terminator; a
    // longer path is cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    timeval tv{20, 0};  // generous: machines are loaded
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  SocketClient(const SocketClient&) = delete;
  SocketClient& operator=(const SocketClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_bytes(const std::vector<std::byte>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return where SIGPIPE would end
      // the test program. A send may take only part of the bytes, hence the loop.
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }

  // The next reply, or nothing when the driver closed the connection.
  std::optional<Reply> receive() {
    Reply r;
    if (!read_all(&r.header, sizeof r.header)) return std::nullopt;
    r.param.resize(r.header.param_size);
    r.data.resize(r.header.data_size);
    if (!read_all(r.param.data(), r.param.size()) || !read_all(r.data.data(), r.data.size())) {
      return std::nullopt;
    }
    return r;
  }

  std::optional<Reply> roundtrip(const std::vector<std::byte>& bytes) {
    if (!send_bytes(bytes)) return std::nullopt;
    return receive();
  }

  // true when the driver has closed its end.
  bool closed_by_peer() {
    char c;
    // Only an orderly close returns 0. A waiting byte, which is consumed, or the receive timeout
    // gives false.
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool read_all(void* p, size_t n) {
    auto* b = static_cast<char*>(p);
    // Length 0 succeeds without touching the socket, as an empty param or data area needs.
    while (n > 0) {
      const ssize_t got = ::recv(fd_, b, n, 0);
      if (got <= 0) return false;
      b += got;
      n -= size_t(got);
    }
    return true;
  }
  int fd_ = -1;
};

}  // namespace velgor::driver::test
