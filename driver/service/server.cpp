#include "service/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "channel/wire.h"
#include "core/core.h"
#include "core/watch.h"
#include "service/alsa_output.h"
#include "velgor.h"

namespace velgor::driver {
namespace {

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    throw std::runtime_error(path + ": socket path too long (at most " +
                             std::to_string(sizeof addr.sun_path - 1) + " bytes)");
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The path a socket is bound to ("" for an unnamed or abstract one).
std::string bound_path(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail_errno("getsockname");
  if (len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0') return "";
  return std::string(addr.sun_path, strnlen(addr.sun_path, sizeof addr.sun_path));
}

// Asks whatever listens at `path` for its version: true when a driver answers.
bool live_driver_at(const std::string& path) {
  const sockaddr_un addr = address_of(path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool live = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    struct {
      wire::FrameHeader h;
      uint32_t word;
    } req{{wire::kRequestMagic, REQ_GET_VERSION, 0, 4}, 0};
    wire::FrameHeader reply{};
    if (::send(fd, &req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req) &&
        ::recv(fd, &reply, sizeof reply, MSG_WAITALL) == ssize_t(sizeof reply)) {
      live = reply.magic == wire::kReplyMagic;
    }
  }
  ::close(fd);
  return live;
}

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  std::vector<std::byte> in;  // bytes received, not yet a whole request
  size_t have = 0;
  std::vector<std::byte> out;  // reply bytes the socket did not take yet
  size_t out_off = 0;
  bool reading = true;  // false while a request of it waits in the core
  bool dead = false;
  uint32_t armed = 0;  // the events epoll watches on it
};

}  // namespace

ServerOptions default_socket() {
  wire::DeviceLocation where = wire::device_location();
  return {std::move(where.path), where.private_dir};
}

struct Server::Impl final : DescriptorWatch {
  Config config;
  ServerOptions options;
  std::unique_ptr<Core> core;
  int listen_fd = -1;
  int epoll_fd = -1;
  bool listening = true;  // the listen socket is in the epoll set
  int signal_fd = -1;
  ino_t socket_inode = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> by_fd;
  std::unordered_map<uint64_t, Conn*> by_id;
  std::vector<std::unique_ptr<Conn>> spare;  // reused, so a connection costs no allocation
  std::vector<Conn*> to_close;
  // Descriptors of the cards' devices (DescriptorWatch), apart from the
  // connections.
  std::unordered_map<int, Ready> devices;

  ~Impl() override {
    for (auto& [fd, c] : by_fd) ::close(fd);
    if (listen_fd >= 0) {
      ::close(listen_fd);
      // Remove the socket only if it is still the one we made.
      struct stat st {};
      if (::lstat(options.socket_path.c_str(), &st) == 0 && st.st_ino == socket_inode) {
        ::unlink(options.socket_path.c_str());
      }
    }
    if (signal_fd >= 0) ::close(signal_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
  }

  void make_directory() {
    const std::string path = options.socket_path;
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail_errno(dir);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) fail_errno(dir);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
      throw std::runtime_error(dir + " is not a directory of this user; remove it or pass --socket PATH");
    }
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) fail_errno(dir);
  }

  // Binds our own socket (0), or finds a live driver already there (1).
  int make_socket() {
    if (options.default_location) make_directory();
    const std::string& path = options.socket_path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        throw std::runtime_error(path + " exists and is not a socket; remove it or pass --socket PATH");
      }
      if (live_driver_at(path)) return 1;
      ::unlink(path.c_str());  // stale: its driver is gone
    }
    const sockaddr_un addr = address_of(path);
    listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) fail_errno("socket");
    const mode_t old = ::umask(0177);
    const int rc = ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0) fail_errno(path);
    if (::chmod(path.c_str(), 0600) != 0) fail_errno(path);
    if (::lstat(path.c_str(), &st) == 0) socket_inode = st.st_ino;
    if (::listen(listen_fd, SOMAXCONN) != 0) fail_errno("listen");
    return 0;
  }

  int bind() {
    // A socket handed over belongs to whoever made it: it is served as it
    // is and never removed (socket_inode stays 0).
    if (options.activated_fd >= 0) {
      listen_fd = options.activated_fd;
      options.socket_path = bound_path(listen_fd);
    } else if (make_socket() == 1) {
      return 1;
    }

    core = std::make_unique<Core>(config, [this](uint64_t id, std::span<const std::byte> frame) {
      send_reply(id, frame);
    });
    if (!config.output.empty()) {
      const std::string device = config.output.substr(5);  // after "alsa:"
      if (const std::string why = probe_alsa_output(device); !why.empty()) {
        throw std::runtime_error("cannot open the ALSA device \"" + device + "\": " + why);
      }
      core->set_output_factory(alsa_output(device));
    }

    epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) fail_errno("epoll_create1");
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) fail_errno("sigprocmask");
    signal_fd = ::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) fail_errno("signalfd");
    ::signal(SIGPIPE, SIG_IGN);
    add(listen_fd, EPOLLIN);
    add(signal_fd, EPOLLIN);
    core->attach_devices(*this);
    return 0;
  }

  void watch(int fd, uint32_t events, Ready ready) override {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    const bool known = devices.count(fd) != 0;
    if (::epoll_ctl(epoll_fd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) {
      fail_errno("epoll_ctl (device descriptor)");
    }
    devices[fd] = std::move(ready);
  }

  void unwatch(int fd) override {
    if (devices.erase(fd) != 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  }

  void add(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) fail_errno("epoll_ctl");
  }

  void watch(Conn& c) {
    uint32_t events = EPOLLRDHUP;
    if (c.reading) events |= EPOLLIN;
    if (c.out_off < c.out.size()) events |= EPOLLOUT;
    // Most replies leave the events as they were: no system call then.
    if (events == c.armed) return;
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.armed = events;
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: the waiting peer would wake the loop at once
          // and forever. Stop listening until a connection closes.
          set_listening(false);
        }
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        // Only the user's own processes may reach the cards.
        ::close(fd);
        continue;
      }
      std::unique_ptr<Conn> c;
      if (!spare.empty()) {
        c = std::move(spare.back());
        spare.pop_back();
      } else {
        c = std::make_unique<Conn>();
        c->in.resize(4096);
      }
      c->fd = fd;
      c->have = 0;
      c->out.clear();
      c->out_off = 0;
      c->reading = true;
      c->dead = false;
      c->id = core->open_connection(uint64_t(cred.pid));
      by_id[c->id] = c.get();
      Conn& ref = *c;
      by_fd[fd] = std::move(c);
      ref.armed = EPOLLIN | EPOLLRDHUP;
      add(fd, ref.armed);
      // The request usually arrives with the connection.
      on_readable(ref);
    }
  }

  // Sends what the socket takes now: bytes sent, or -1 when the peer is gone.
  static ssize_t send_some(int fd, const std::byte* p, size_t n) {
    size_t off = 0;
    while (off < n) {
      const ssize_t got = ::send(fd, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (got > 0) {
        off += size_t(got);
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return -1;
      }
    }
    return ssize_t(off);
  }

  void send_reply(uint64_t id, std::span<const std::byte> frame) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) return;
    Conn& c = *it->second;
    if (c.dead) return;
    size_t off = 0;
    if (c.out_off == c.out.size()) {
      c.out.clear();
      c.out_off = 0;
      const ssize_t n = send_some(c.fd, frame.data(), frame.size());
      if (n < 0) return mark_dead(c);
      off = size_t(n);
    }
    c.out.insert(c.out.end(), frame.begin() + ptrdiff_t(off), frame.end());
    if (!c.reading) {
      // The parked request is answered: read the next one.
      c.reading = true;
      if (c.have > 0) pending_input.push_back(&c);
    }
    watch(c);
  }

  std::vector<Conn*> pending_input;  // answered while parked, with a next request buffered
  Micros last_tick = 0;

  void mark_dead(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    to_close.push_back(&c);
  }

  void set_listening(bool on) {
    if (on == listening) return;
    epoll_event ev{};
    ev.events = on ? uint32_t{EPOLLIN} : 0u;
    ev.data.fd = listen_fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
    listening = on;
  }

  void close_dead() {
    if (!to_close.empty()) set_listening(true);
    for (Conn* c : to_close) {
      core->close_connection(c->id);
      by_id.erase(c->id);
      ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c->fd, nullptr);
      ::close(c->fd);
      std::erase(pending_input, c);
      auto node = by_fd.extract(c->fd);
      c->fd = -1;
      if (spare.size() < 64 && node.mapped()->in.size() <= 65536) spare.push_back(std::move(node.mapped()));
    }
    to_close.clear();
  }

  void on_readable(Conn& c) {
    for (;;) {
      if (!c.reading || c.dead) return;
      if (!serve_buffered(c)) return;
      if (!c.reading || c.dead) return;
      if (c.have == c.in.size()) return;  // serve_buffered grows it when a frame needs more
      const ssize_t n = ::recv(c.fd, c.in.data() + c.have, c.in.size() - c.have, MSG_DONTWAIT);
      if (n > 0) {
        c.have += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      mark_dead(c);  // closed by the peer, or an error
      return;
    }
  }

  // Serves the whole requests in c.in. false: the connection is closed.
  bool serve_buffered(Conn& c) {
    while (c.reading && !c.dead) {
      if (c.have < sizeof(wire::FrameHeader)) return true;
      wire::FrameHeader h;
      std::memcpy(&h, c.in.data(), sizeof h);
      if (!wire::check_request_head(h).empty()) return malformed(c);
      const size_t head = sizeof h + h.param_size;
      if (head > c.in.size()) c.in.resize(head);
      if (c.have < head) return true;
      // Sizes are checked before room for the data is made.
      if (!wire::check_request(h, c.in.data() + sizeof h).empty()) return malformed(c);
      const size_t total = head + h.data_size;
      if (total > c.in.size()) c.in.resize(total);
      if (c.have < total) return true;
      core->submit(c.id, h, {c.in.data() + sizeof h, total - sizeof h});
      if (c.dead) return false;
      if (core->parked(c.id)) {
        c.reading = false;
        watch(c);
      }
      std::memmove(c.in.data(), c.in.data() + total, c.have - total);
      c.have -= total;
    }
    return true;
  }

  bool malformed(Conn& c) {
    mark_dead(c);
    return false;
  }

  void on_writable(Conn& c) {
    const ssize_t n = send_some(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off);
    if (n < 0) return mark_dead(c);
    c.out_off += size_t(n);
    watch(c);
  }

  void run() {
    std::vector<epoll_event> events(256);
    for (;;) {
      int timeout = -1;
      if (const auto next = core->next_deadline()) {
        const Micros wait = *next - core->now();
        timeout = wait <= 0 ? 0 : int(std::min<Micros>((wait + 999) / 1000, 60'000));
      }
      // Forgetting idle processes needs a tick now and then.
      if (timeout < 0 || timeout > 5000) timeout = 5000;
      const int n = ::epoll_wait(epoll_fd, events.data(), int(events.size()), timeout);
      if (n < 0 && errno != EINTR) fail_errno("epoll_wait");
      for (int i = 0; i < n; ++i) {
        const int fd = events[size_t(i)].data.fd;
        const uint32_t ev = events[size_t(i)].events;
        if (fd == signal_fd) return;
        if (fd == listen_fd) {
          accept_all();
          continue;
        }
        if (const auto dev = devices.find(fd); dev != devices.end()) {
          // A copy: the call may change or drop its own entry.
          const Ready ready = dev->second;
          ready(ev);
          continue;
        }
        const auto it = by_fd.find(fd);
        if (it == by_fd.end()) continue;
        Conn& c = *it->second;
        if (ev & EPOLLOUT) on_writable(c);
        if (ev & EPOLLIN) on_readable(c);
        if ((ev & (EPOLLHUP | EPOLLERR)) || ((ev & EPOLLRDHUP) && !(ev & EPOLLIN))) {
          // Peer gone (also while its request waits): drop it. With data
          // still to read, EPOLLIN has read it and seen the end.
          if (!c.reading || (ev & (EPOLLHUP | EPOLLERR))) mark_dead(c);
        }
      }
      // Closed only now, so that no descriptor number is reused within one batch.
      close_dead();
      const Micros t = core->now();
      const auto due = core->next_deadline();
      if ((due && *due <= t) || t - last_tick >= 1'000'000) {
        last_tick = t;
        core->tick();
      }
      while (!pending_input.empty()) {
        Conn* c = pending_input.back();
        pending_input.pop_back();
        on_readable(*c);
      }
      close_dead();
    }
  }
};

Server::Server(Config config, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  impl_->options = std::move(options);
}

Server::~Server() = default;

int Server::bind() { return impl_->bind(); }

const std::string& Server::socket_path() const { return impl_->options.socket_path; }

void Server::run() { impl_->run(); }

}  // namespace velgor::driver
