#include "service/server.h"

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
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "channel/wire.h"
#include "core/core.h"
#include "core/watch.h"
#include "service/alsa_output.h"
#include "service/loop.h"
#include "service/stream_worker.h"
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

// New connections taken per turn: a flood of them does not starve the
// connections already there.
constexpr int kAcceptsPerTurn = 16;
// Stream workers at most, however many cores there are.
constexpr unsigned kMostWorkers = 16;
// Connections come and gone that make a flood: the heap is trimmed after one.
constexpr size_t kFlood = 256;

// The main loop: the listening socket, signals, the cards' device
// descriptors, the core's clock, and every connection until it holds a
// stream; then the connection moves to a stream worker.
class MainLoop final : public Loop, public DescriptorWatch {
 public:
  MainLoop(Shared& shared, Config& cfg, ServerOptions& opts) : Loop(shared), config(cfg), options(opts) {}

  ~MainLoop() override {
    if (listen_fd >= 0) {
      ::close(listen_fd);
      // Remove the socket only if it is still the one we made.
      struct stat st {};
      if (::lstat(options.socket_path.c_str(), &st) == 0 && st.st_ino == socket_inode) {
        ::unlink(options.socket_path.c_str());
      }
    }
    if (signal_fd >= 0) ::close(signal_fd);
  }

  // Ends the workers' threads; their connections close with them.
  void stop_workers() { workers.clear(); }

  int bind();
  void run();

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

 private:
  void make_directory();
  int make_socket();
  void accept_some();
  void set_listening(bool on);
  bool close_idlest();
  void trim_after_flood();
  void move_streams();
  StreamWorker* pick_worker();

  void submit(Conn& c, const wire::FrameHeader& h, std::span<const std::byte> payload) override {
    std::lock_guard lock(sh.core_mu);
    sh.core->submit(c.id, h, payload);
    if (c.dead) return;
    c.parked = sh.core->parked(c.id);
    if (h.code_or_status != REQ_PCM_OPEN) return;
    // A host card opens its device on its own thread: the connection moves
    // once the open is answered.
    if (c.parked) return opening.push_back(&c);
    moves_if_streaming(c);
  }

  // A stream opened: the connection goes to a worker at the end of the turn.
  // `core_mu` held.
  void moves_if_streaming(Conn& c) {
    if (sh.core->holds_streams(c.id) && std::find(to_move.begin(), to_move.end(), &c) == to_move.end()) {
      to_move.push_back(&c);
    }
  }
  // What the cards answered; `core_mu` held.
  void take_answers() {
    sh.core->take_answers();
    std::erase_if(opening, [&](Conn* c) {
      if (c->parked) return false;
      moves_if_streaming(*c);
      return true;
    });
  }

  void closing(Conn& c) override {
    std::erase(to_move, &c);
    std::erase(opening, &c);
  }

  void recycle(std::unique_ptr<Conn> c) override {
    if (spare.size() < 64) spare.push_back(std::move(c));
  }

  Config& config;
  ServerOptions& options;
  int listen_fd = -1;
  const uid_t uid = ::getuid();  // the only user whose processes may connect
  bool listening = true;  // the listen socket is in the epoll set
  int signal_fd = -1;
  ino_t socket_inode = 0;
  std::vector<std::unique_ptr<Conn>> spare;  // reused, so a connection costs no allocation
  std::vector<Conn*> to_move;  // opened a stream in this turn
  std::vector<Conn*> opening;  // waiting for a host card to open a stream
  std::vector<std::unique_ptr<StreamWorker>> workers;
  bool no_more_workers = false;  // one could not be started: said once
  Micros last_tick = 0;
  size_t peak_count = 0;  // connections at most since the heap was last trimmed
  size_t swept_count = 0;  // connections at the last sweep
  // Descriptors of the cards' devices (DescriptorWatch), apart from the
  // connections; under `core_mu`, since the core arms them from any thread.
  std::unordered_map<int, Ready> devices;
};

void MainLoop::make_directory() {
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
int MainLoop::make_socket() {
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

int MainLoop::bind() {
  // A socket handed over belongs to whoever made it: it is served as it
  // is and never removed (socket_inode stays 0).
  if (options.activated_fd >= 0) {
    listen_fd = options.activated_fd;
    options.socket_path = bound_path(listen_fd);
  } else if (make_socket() == 1) {
    return 1;
  }

  sh.idle_timeout = options.idle_timeout;
  sh.core = std::make_unique<Core>(config, [this](uint64_t id, std::span<const std::byte> frame) {
    route(sh, id, frame);
  });
  sh.core->set_waker([this] { wake(); });
  // A card's thread that has an answer for a stream sends the reply itself:
  // the main loop sleeps on. Once the core is gone, nothing is answered.
  sh.core->set_answer_runner([&shared = sh](const std::function<void()>& answer) {
    std::lock_guard lock(shared.core_mu);
    if (shared.core) answer();
  });
  if (!config.output.empty()) {
    const std::string device = config.output.substr(5);  // after "alsa:"
    if (const std::string why = probe_alsa_output(device); !why.empty()) {
      throw std::runtime_error("cannot open the ALSA device \"" + device + "\": " + why);
    }
    sh.core->set_output_factory(alsa_output(device));
  }

  // Blocked before any worker starts, so that every thread leaves them to
  // the signal descriptor.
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
  std::lock_guard lock(sh.core_mu);
  sh.core->attach_devices(*this);
  return 0;
}

void MainLoop::accept_some() {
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
      // Only the user's own processes may reach the cards; the peer is told
      // why (the reply waits in its socket even after the close).
      const wire::FrameHeader refused{wire::kReplyMagic, uint32_t(wire::kStatusRefused), 0, 0};
      (void)!::send(fd, &refused, sizeof refused, MSG_NOSIGNAL | MSG_DONTWAIT);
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
    c->loop = this;
    c->out.clear();
    c->out_off = 0;
    c->parked = c->starved = c->dead = false;
    c->active = Clock::now();
    c->unfinished_since = {};
    {
      std::lock_guard lock(sh.core_mu);
      c->id = sh.core->open_connection(uint64_t(cred.pid));
      sh.by_id[c->id] = c.get();
    }
    ++count_;
    peak_count = std::max(peak_count, connection_count());
    // The request usually arrives with the connection, and a one-request
    // peer has hung up by the time it is answered: such a connection never
    // enters the epoll set (serving it adds it when it stays).
    welcome(std::move(c));
  }
}

void MainLoop::set_listening(bool on) {
  if (on == listening) return;
  epoll_event ev{};
  ev.events = on ? uint32_t{EPOLLIN} : 0u;
  ev.data.fd = listen_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
  listening = on;
}

// Closes the connection silent longest that has nothing half done (no
// partial request, no reply on its way). false: none.
bool MainLoop::close_idlest() {
  Conn* idlest = nullptr;
  {
    std::lock_guard lock(sh.core_mu);
    for (auto& [fd, c] : by_fd) {
      if (!may_close_idle(*c) || c->in.buffered() > 0 || c->out_pending() > 0) continue;
      if (!idlest || c->active < idlest->active) idlest = c.get();
    }
  }
  if (!idlest) return false;
  mark_dead(*idlest);
  close_dead();
  return true;
}

// glibc keeps the heap's free memory for later, so the memory of a flood of
// connections would stay with the driver after they have all gone. Once the
// count has fallen well below its peak and held still for a sweep, the free
// pages go back to the system.
void MainLoop::trim_after_flood() {
  const size_t now = connection_count();
  const bool settled = now == swept_count;
  swept_count = now;
  if (!settled || peak_count < now + kFlood) return;
  ::malloc_trim(0);
  peak_count = now;
}

// The worker a new stream connection goes to: an idle one, a new one while
// there are fewer than cores, else the least busy. Nothing when none runs
// and none can be started: the main loop serves the stream then.
StreamWorker* MainLoop::pick_worker() {
  StreamWorker* best = nullptr;
  for (const auto& w : workers) {
    if (!best || w->connection_count() < best->connection_count()) best = w.get();
  }
  if (best && best->connection_count() == 0) return best;
  const unsigned most = std::clamp(std::thread::hardware_concurrency(), 1u, kMostWorkers);
  if (workers.size() < most && !no_more_workers) {
    try {
      workers.push_back(std::make_unique<StreamWorker>(sh, *this, config.clock != ClockMode::Free));
      return workers.back().get();
    } catch (const std::runtime_error& e) {
      no_more_workers = true;
      std::fprintf(stderr, "velgor-driver: no further stream worker (%s); %zu serve the streams\n", e.what(),
                   workers.size());
    }
  }
  return best;
}

void MainLoop::move_streams() {
  for (Conn* c : to_move) {
    if (c->dead) continue;
    StreamWorker* w = pick_worker();
    if (!w) break;
    std::lock_guard lock(sh.core_mu);
    if (!sh.core->holds_streams(c->id)) continue;  // closed again in the same turn
    std::unique_ptr<Conn> moving = release(*c);
    moving->loop = w;
    w->adopt(std::move(moving));
  }
  to_move.clear();
}

void MainLoop::run() {
  enter();
  std::vector<epoll_event> events(256);
  Clock::time_point last_sweep = Clock::now();
  for (;;) {
    ++turn;
    int timeout = -1;
    Micros now = 0;
    std::optional<Micros> next;
    {
      std::lock_guard lock(sh.core_mu);
      now = sh.core->now();
      next = sh.core->next_deadline();
      if (next) {
        const Micros wait = *next - now;
        timeout = wait <= 0 ? 0 : int(std::min<Micros>((wait + 999) / 1000, 60'000));
      }
    }
    // Forgetting idle processes and closing silent connections needs a
    // tick now and then.
    if (timeout < 0 || timeout > 1000) timeout = 1000;
    timeout = again.empty() ? pressed_timeout(timeout) : 0;
    // What is due at the deadline itself is no news (the timeout rounds up).
    const Micros wakes_at = now + Micros(timeout) * 1000;
    sh.main_wakes_at = next ? std::min(*next, wakes_at) : wakes_at;
    const int n = ::epoll_wait(epoll_fd, events.data(), int(events.size()), timeout);
    sh.main_wakes_at = Shared::kMainAwake;
    if (n < 0 && errno != EINTR) fail_errno("epoll_wait");
    take_inbox();
    {
      // What the host cards' threads answered: the requests that waited.
      std::lock_guard lock(sh.core_mu);
      take_answers();
    }
    // Those left over from the last turn first: they have waited longest.
    serve_again();
    for (int i = 0; i < n; ++i) {
      const int fd = events[size_t(i)].data.fd;
      const uint32_t ev = events[size_t(i)].events;
      if (fd == signal_fd) return;
      if (fd == listen_fd) {
        accept_some();
        continue;
      }
      if (woken(fd)) continue;
      if (const auto it = by_fd.find(fd); it != by_fd.end()) {
        // Accepted in this turn: the event was for an earlier connection
        // with its descriptor number (closed to make room).
        if (it->second->born != turn) on_event(*it->second, ev);
        continue;
      }
      std::lock_guard lock(sh.core_mu);
      if (const auto dev = devices.find(fd); dev != devices.end()) {
        // A copy: the call may change or drop its own entry.
        const Ready ready = dev->second;
        ready(ev);
      }
    }
    move_streams();
    evict_stalled();
    // Closed only now, so that no descriptor number is reused within one batch.
    if (close_dead()) set_listening(true);
    {
      std::lock_guard lock(sh.core_mu);
      const Micros t = sh.core->now();
      const auto due = sh.core->next_deadline();
      if ((due && *due <= t) || t - last_tick >= 1'000'000) {
        last_tick = t;
        sh.core->tick();
      }
    }
    if (Clock::now() - last_sweep >= std::chrono::seconds(1)) {
      last_sweep = Clock::now();
      close_silent();
      trim_after_flood();
      // A full descriptor table may have room again.
      set_listening(true);
    }
    wake_starved();
    if (close_dead()) set_listening(true);
  }
}

}  // namespace

ServerOptions default_socket() {
  wire::DeviceLocation where = wire::device_location();
  return {std::move(where.path), where.private_dir};
}

struct Server::Impl {
  Config config;
  ServerOptions options;
  Shared shared;
  std::unique_ptr<MainLoop> main;

  ~Impl() {
    if (!main) return;
    main->stop_workers();
    // The core goes before the loop: host cards leave its epoll set as they
    // close. Under the lock: a card's thread may be answering meanwhile.
    std::unique_ptr<Core> core;
    {
      std::lock_guard lock(shared.core_mu);
      core = std::move(shared.core);
    }
    core.reset();
  }

  int bind() {
    main = std::make_unique<MainLoop>(shared, config, options);
    return main->bind();
  }
  void run() { main->run(); }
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
