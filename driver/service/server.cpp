#include "service/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "channel/wire.h"
#include "core/core.h"
#include "core/framing.h"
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

// Work one connection gets per turn of the loop, so that a busy peer cannot
// hold up the others: what is left waits for the next turn.
constexpr int kRequestsPerTurn = 16;
constexpr size_t kBytesPerTurn = 256 * 1024;
// New connections taken per turn: a flood of them does not starve the
// connections already there.
constexpr int kAcceptsPerTurn = 16;
// Connections served between two looks at the stream connections: a stream
// waits for at most this many others, not for a whole turn of them. Under a
// flood of one-call control clients each of them is an accept, a request and
// a close, so a look after every second one keeps a stream request's wait
// near its idle time; a look costs one recv per stream connection.
constexpr int kServedBetweenStreams = 2;
// Reply bytes a connection may have waiting for its peer before it is read
// no further (one reply may exceed it: it is always taken whole).
constexpr size_t kOutLimit = 64 * 1024;
// Buffers kept by a connection between requests; larger ones go back.
constexpr size_t kKeptOut = 64 * 1024;
// Request and reply bytes all connections together may hold; beyond it no
// connection's buffer grows until others have given memory back.
constexpr size_t kTotalBudget = 128u << 20;

using Clock = std::chrono::steady_clock;

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  RequestReader in;            // bytes received, cut into requests
  std::vector<std::byte> out;  // reply bytes the socket did not take yet
  size_t out_off = 0;
  bool parked = false;         // a request of it waits in the core
  bool starved = false;        // its buffer may not grow: the budget is spent
  bool dead = false;
  bool streaming = false;      // it holds an open stream
  uint32_t armed = 0;          // the events epoll watches on it
  uint64_t turn = 0;           // the last turn it was served in
  uint64_t born = 0;           // the turn it was accepted in
  size_t held = 0;             // its memory as counted in the budget
  Clock::time_point active;    // the last time bytes came or went

  size_t out_pending() const { return out.size() - out_off; }
  // Read only what can be served and answered.
  bool reading() const { return !parked && !starved && !dead && out_pending() <= kOutLimit; }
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
  const uid_t uid = ::getuid();  // the only user whose processes may connect
  bool listening = true;  // the listen socket is in the epoll set
  int signal_fd = -1;
  ino_t socket_inode = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> by_fd;
  std::unordered_map<uint64_t, Conn*> by_id;
  std::vector<std::unique_ptr<Conn>> spare;  // reused, so a connection costs no allocation
  std::vector<Conn*> to_close;
  std::vector<Conn*> again;    // with work left for the next turn
  std::vector<Conn*> streaming;  // holding streams: served ahead of the others
  std::vector<Conn*> starved;  // not read until the budget has room, oldest first
  size_t held_total = 0;       // request and reply bytes all connections hold
  uint64_t turn = 0;
  int served_in_turn = 0;      // connections served so far in this turn
  Micros last_tick = 0;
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
    // Large buffers get mappings of their own, which go back to the system
    // when freed; glibc would otherwise raise this threshold after the first
    // large free and keep such memory after the connections are gone.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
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
    if (c.reading()) events |= EPOLLIN;
    if (c.out_pending() > 0) events |= EPOLLOUT;
    // Most replies leave the events as they were: no system call then.
    if (events == c.armed) return;
    if (c.armed == 0) return add(c.fd, c.armed = events);
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = c.fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd, &ev);
    c.armed = events;
  }

  // Brings the budget up to date with what the connection holds now.
  void account(Conn& c) {
    const size_t now_held = c.in.size() + c.out.capacity();
    held_total += now_held;
    held_total -= c.held;
    c.held = now_held;
  }

  void accept_some() {
    for (int taken = 0; taken < kAcceptsPerTurn;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: make room by closing the connection idle
          // longest, or, when every one is busy, stop listening (the waiting
          // peer would wake the loop at once and forever) until one closes.
          if (close_idlest()) continue;
          set_listening(false);
        }
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid) {
        // Only the user's own processes may reach the cards.
        ::close(fd);
        continue;
      }
      ++taken;
      std::unique_ptr<Conn> c;
      if (!spare.empty()) {
        c = std::move(spare.back());
        spare.pop_back();
      } else {
        c = std::make_unique<Conn>();
      }
      c->fd = fd;
      c->out.clear();
      c->out_off = 0;
      c->parked = c->starved = c->dead = c->streaming = false;
      c->turn = 0;
      c->born = turn;
      c->active = Clock::now();
      c->id = core->open_connection(uint64_t(cred.pid));
      by_id[c->id] = c.get();
      Conn& ref = *c;
      by_fd[fd] = std::move(c);
      // The request usually arrives with the connection, and a one-request
      // peer has hung up by the time it is answered: such a connection never
      // enters the epoll set (serving it adds it when it stays).
      ref.armed = 0;
      serve(ref);
      served_one();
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
    if (c.out_pending() == 0) {
      c.out.clear();
      c.out_off = 0;
      const ssize_t n = send_some(c.fd, frame.data(), frame.size());
      if (n < 0) return mark_dead(c);
      off = size_t(n);
      if (n > 0) c.active = Clock::now();
    }
    c.out.insert(c.out.end(), frame.begin() + ptrdiff_t(off), frame.end());
    if (c.parked && !core->parked(c.id)) {
      // The parked request is answered: serve what came after it.
      c.parked = false;
      if (c.in.buffered() > 0) again.push_back(&c);
    }
    account(c);
    watch(c);
  }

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

  // A connection may be closed for silence unless a request of it waits or
  // it holds streams (a paused player is silent, not gone).
  bool may_close_idle(const Conn& c) const {
    return !c.dead && !c.parked && !core->holds_streams(c.id);
  }

  void close_dead() {
    if (!to_close.empty()) set_listening(true);
    for (Conn* c : to_close) {
      core->close_connection(c->id);
      by_id.erase(c->id);
      ::close(c->fd);  // leaves the epoll set with it: the descriptor is never shared
      std::erase(again, c);
      std::erase(starved, c);
      std::erase(streaming, c);
      auto node = by_fd.extract(c->fd);
      c->fd = -1;
      c->in.clear();
      std::vector<std::byte>().swap(c->out);
      account(*c);
      if (spare.size() < 64) spare.push_back(std::move(node.mapped()));
    }
    to_close.clear();
  }

  // Closes the connection silent longest that has nothing half done (no
  // partial request, no reply on its way). false: none.
  bool close_idlest() {
    Conn* idlest = nullptr;
    for (auto& [fd, c] : by_fd) {
      if (!may_close_idle(*c) || c->in.buffered() > 0 || c->out_pending() > 0) continue;
      if (!idlest || c->active < idlest->active) idlest = c.get();
    }
    if (!idlest) return false;
    mark_dead(*idlest);
    close_dead();
    return true;
  }

  void close_silent() {
    const auto limit = Clock::now() - options.idle_timeout;
    for (auto& [fd, c] : by_fd) {
      if (c->active < limit && may_close_idle(*c)) mark_dead(*c);
    }
    close_dead();
  }

  // One turn's share for a readable connection: reads and serves a bounded
  // amount; a connection with more to do is served again next turn. A
  // stream connection also gets extra shares within the turn.
  void serve(Conn& c, bool extra = false) {
    if (!extra) {
      if (c.turn == turn) return;
      c.turn = turn;
    }
    serve_share(c);
    note_streams(c);
  }

  // Keeps the list of stream connections up to date: a stream is opened or
  // closed by a request of its connection.
  void note_streams(Conn& c) {
    const bool holds = !c.dead && core->holds_streams(c.id);
    if (holds == c.streaming) return;
    c.streaming = holds;
    if (holds) {
      streaming.push_back(&c);
    } else {
      std::erase(streaming, &c);
    }
  }

  // Reads what the stream connections have sent, without waiting: a stream
  // client asks one request at a time, so each request answered late holds
  // up its sound.
  void serve_streams(bool extra) {
    const std::vector<Conn*> now = streaming;  // serving may change the list
    for (Conn* c : now) {
      if (!c->dead) serve(*c, extra);
    }
  }

  // Between batches of other connections in a turn, the stream connections
  // get another look.
  void served_one() {
    if (++served_in_turn % kServedBetweenStreams == 0 && !streaming.empty()) serve_streams(true);
  }

  void serve_share(Conn& c) {
    int requests = 0;
    size_t bytes = 0;
    for (;;) {
      while (!c.parked && !c.dead && requests < kRequestsPerTurn) {
        wire::FrameHeader h;
        std::span<const std::byte> payload;
        const auto state = c.in.peek(h, payload);
        if (state == RequestReader::State::Malformed) return mark_dead(c);
        if (state == RequestReader::State::Partial) break;
        ++requests;
        core->submit(c.id, h, payload);
        if (c.dead) return;
        c.parked = core->parked(c.id);
        c.in.pop();
      }
      account(c);
      if (!c.reading()) break;
      if (requests >= kRequestsPerTurn || bytes >= kBytesPerTurn) {
        if (std::find(again.begin(), again.end(), &c) == again.end()) again.push_back(&c);
        break;
      }
      const size_t grows = c.in.size_for_more() - c.in.size();
      if (grows > 0 && held_total + grows > kTotalBudget) {
        c.starved = true;
        starved.push_back(&c);
        break;
      }
      const std::span<std::byte> room = c.in.room();
      const ssize_t n = ::recv(c.fd, room.data(), std::min(room.size(), kBytesPerTurn - bytes), MSG_DONTWAIT);
      account(c);
      if (n > 0) {
        c.in.received(size_t(n));
        bytes += size_t(n);
        c.active = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return mark_dead(c);  // closed by the peer, or an error
    }
    watch(c);
  }

  void on_writable(Conn& c) {
    const ssize_t n = send_some(c.fd, c.out.data() + c.out_off, c.out_pending());
    if (n < 0) return mark_dead(c);
    if (n > 0) c.active = Clock::now();
    c.out_off += size_t(n);
    if (c.out_pending() == 0) {
      c.out.clear();
      c.out_off = 0;
      if (c.out.capacity() > kKeptOut) std::vector<std::byte>().swap(c.out);
      account(c);
      // Its replies are read again: so may its requests be.
      if (c.in.buffered() > 0) again.push_back(&c);
    }
    watch(c);
  }

  // Connections left waiting for memory get their turn once there is some.
  void wake_starved() {
    while (!starved.empty() && held_total < kTotalBudget / 2) {
      Conn* c = starved.front();
      starved.erase(starved.begin());
      c->starved = false;
      again.push_back(c);
    }
  }

  void run() {
    std::vector<epoll_event> events(256);
    Clock::time_point last_sweep = Clock::now();
    for (;;) {
      ++turn;
      int timeout = -1;
      if (const auto next = core->next_deadline()) {
        const Micros wait = *next - core->now();
        timeout = wait <= 0 ? 0 : int(std::min<Micros>((wait + 999) / 1000, 60'000));
      }
      // Forgetting idle processes and closing silent connections needs a
      // tick now and then.
      if (timeout < 0 || timeout > 1000) timeout = 1000;
      if (!again.empty()) timeout = 0;
      const int n = ::epoll_wait(epoll_fd, events.data(), int(events.size()), timeout);
      if (n < 0 && errno != EINTR) fail_errno("epoll_wait");
      // Streams first, then those left over from the last turn: they have
      // waited longest.
      serve_streams(false);
      std::vector<Conn*> left;
      left.swap(again);
      served_in_turn = 0;
      for (Conn* c : left) {
        serve(*c);
        served_one();
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[size_t(i)].data.fd;
        const uint32_t ev = events[size_t(i)].events;
        if (fd == signal_fd) return;
        if (fd == listen_fd) {
          accept_some();
          continue;
        }
        if (const auto dev = devices.find(fd); dev != devices.end()) {
          // A copy: the call may change or drop its own entry.
          const Ready ready = dev->second;
          ready(ev);
          continue;
        }
        const auto it = by_fd.find(fd);
        // Accepted in this turn: the event was for an earlier connection
        // with its descriptor number (closed to make room).
        if (it == by_fd.end() || it->second->born == turn) continue;
        Conn& c = *it->second;
        if (ev & EPOLLOUT) on_writable(c);
        if (ev & EPOLLIN) {
          serve(c);
          served_one();
        }
        if ((ev & (EPOLLHUP | EPOLLERR)) || ((ev & EPOLLRDHUP) && !(ev & EPOLLIN))) {
          // Peer gone (also while its request waits, or while it is not
          // read): drop it. With data still to read, EPOLLIN reads it and
          // sees the end.
          if (!c.reading() || (ev & (EPOLLHUP | EPOLLERR))) mark_dead(c);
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
      if (Clock::now() - last_sweep >= std::chrono::seconds(1)) {
        last_sweep = Clock::now();
        close_silent();
        // A full descriptor table may have room again.
        set_listening(true);
      }
      wake_starved();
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
