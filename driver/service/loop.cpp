#include "service/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace velgor::driver {
namespace {

// Work one connection gets per turn of its loop, so that a busy peer cannot
// hold up the others: what is left waits for the next turn.
constexpr int kRequestsPerTurn = 16;
constexpr size_t kBytesPerTurn = 256 * 1024;
// Buffers kept by a connection between requests; larger ones go back.
constexpr size_t kKeptOut = 64 * 1024;
// Request and reply bytes all connections together may hold; beyond it no
// connection's buffer grows until others have given memory back.
constexpr size_t kTotalBudget = 128u << 20;
// Frames up to this size (every request but sample data and long control
// lists) may use the whole budget; larger ones leave kReserve of it, so that
// half-sent large frames never keep new connections and small requests out.
constexpr uint64_t kSmallFrame = 64 * 1024;
constexpr size_t kReserve = 16u << 20;
// A frame that is being read must come whole this long after its first
// bytes, or its connection is closed: its sender has stalled or trickles.
constexpr auto kFrameDeadline = std::chrono::seconds(5);
// Under pressure a connection whose frame or reply has not moved on for this
// long may be closed to make room; local peers move megabytes in milliseconds.
constexpr auto kStallGrace = std::chrono::milliseconds(500);
constexpr auto kEvictionEvery = std::chrono::milliseconds(100);

// The loop whose thread this is.
thread_local Loop* current_loop = nullptr;

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Sends what the socket takes now: bytes sent, or -1 when the peer is gone.
ssize_t send_some(int fd, const std::byte* p, size_t n) {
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

bool started(Clock::time_point t) { return t != Clock::time_point{}; }

}  // namespace

Loop::Loop(Shared& shared) : sh(shared) {
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) fail_errno("epoll_create1");
  wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    ::close(epoll_fd);
    fail_errno("eventfd");
  }
  add(wake_fd, EPOLLIN);
}

Loop::~Loop() {
  for (auto& [fd, c] : by_fd) ::close(fd);
  ::close(wake_fd);
  ::close(epoll_fd);
}

void Loop::enter() { current_loop = this; }

void Loop::add(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) fail_errno("epoll_ctl");
}

void Loop::wake() {
  const uint64_t one = 1;
  // Full (it cannot be with so few writes) or not: the loop wakes either way.
  (void)!::write(wake_fd, &one, sizeof one);
}

bool Loop::woken(int fd) {
  if (fd != wake_fd) return false;
  uint64_t n = 0;
  (void)!::read(wake_fd, &n, sizeof n);
  return true;
}

void Loop::route(Shared& shared, uint64_t id, std::span<const std::byte> frame) {
  const auto it = shared.by_id.find(id);
  if (it == shared.by_id.end()) return;
  Conn& c = *it->second;
  Loop* owner = c.loop;
  if (owner != current_loop) return owner->post(id, frame);
  // The parked request is answered: serve what came after it.
  if (c.parked && !shared.core->parked(c.id)) owner->unpark(c);
  owner->deliver(c, frame);
}

void Loop::unpark(Conn& c) {
  c.parked = false;
  if (c.in.buffered() == 0) return;
  again.push_back(&c);
  // What came after the parked request was not read: its deadline starts now.
  if (started(c.unfinished_since)) c.unfinished_since = Clock::now();
}

void Loop::post(uint64_t id, std::span<const std::byte> frame) {
  {
    std::lock_guard lock(inbox_mu);
    posted.push_back({id, {frame.begin(), frame.end()}});
  }
  wake();
}

void Loop::adopt(std::unique_ptr<Conn> c) {
  ++count_;
  {
    std::lock_guard lock(inbox_mu);
    arrivals.push_back(std::move(c));
  }
  wake();
}

void Loop::finish_posted(Conn& c, std::span<const std::byte> frame) {
  // Only a parked request is answered from another thread.
  unpark(c);
  deliver(c, frame);
}

void Loop::take_inbox() {
  std::vector<Posted> replies;
  std::vector<std::unique_ptr<Conn>> come;
  {
    std::lock_guard lock(inbox_mu);
    replies.swap(posted);
    come.swap(arrivals);
  }
  // Arrivals first: a reply may be for one of them.
  for (auto& c : come) welcome(std::move(c));
  if (replies.empty()) return;
  std::lock_guard lock(sh.core_mu);
  for (const Posted& p : replies) {
    const auto it = sh.by_id.find(p.id);
    if (it != sh.by_id.end() && it->second->loop == this) finish_posted(*it->second, p.frame);
  }
}

void Loop::welcome(std::unique_ptr<Conn> c) {
  Conn& ref = *c;
  ref.born = turn;
  ref.turn = 0;
  ref.armed = 0;
  by_fd[ref.fd] = std::move(c);
  if (ref.starved) {
    starved.push_back(&ref);
    watch(ref);
  } else {
    serve(ref);
  }
}

std::unique_ptr<Conn> Loop::release(Conn& c) {
  {
    // Replies handed to this loop for it go out before it leaves.
    std::vector<Posted> mine;
    {
      std::lock_guard lock(inbox_mu);
      for (auto it = posted.begin(); it != posted.end();) {
        if (it->id == c.id) {
          mine.push_back(std::move(*it));
          it = posted.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const Posted& p : mine) finish_posted(c, p.frame);
  }
  if (c.armed != 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
  c.armed = 0;
  std::erase(again, &c);
  std::erase(starved, &c);
  --count_;
  return std::move(by_fd.extract(c.fd).mapped());
}

void Loop::watch(Conn& c) {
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

void Loop::account(Conn& c) {
  const size_t now_held = c.in.size() + c.out.capacity();
  // Unsigned and modular: a shrink adds the wrapped difference.
  sh.held_total.fetch_add(now_held - c.held);
  c.held = now_held;
}

void Loop::deliver(Conn& c, std::span<const std::byte> frame) {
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
  account(c);
  watch(c);
}

void Loop::mark_dead(Conn& c) {
  if (c.dead) return;
  c.dead = true;
  to_close.push_back(&c);
}

bool Loop::may_close_idle(const Conn& c) const {
  // A request of it waits, or it holds streams (a paused player is silent,
  // not gone): it stays.
  return !c.dead && !c.parked && !sh.core->holds_streams(c.id);
}

bool Loop::close_dead() {
  if (to_close.empty()) return false;
  {
    std::lock_guard lock(sh.core_mu);
    for (Conn* c : to_close) {
      sh.core->close_connection(c->id);
      sh.by_id.erase(c->id);
    }
  }
  for (Conn* c : to_close) {
    closing(*c);
    ::close(c->fd);  // leaves the epoll set with it: the descriptor is never shared
    std::erase(again, c);
    std::erase(starved, c);
    if (c->starved) --sh.starving;
    c->starved = false;
    auto node = by_fd.extract(c->fd);
    c->fd = -1;
    c->in.clear();
    std::vector<std::byte>().swap(c->out);
    account(*c);
    --count_;
    recycle(std::move(node.mapped()));
  }
  to_close.clear();
  return true;
}

void Loop::close_silent() {
  const auto now = Clock::now();
  const auto limit = now - sh.idle_timeout;
  {
    std::lock_guard lock(sh.core_mu);
    for (auto& [fd, c] : by_fd) {
      const bool overdue =
          c->reading() && started(c->unfinished_since) && now - c->unfinished_since > kFrameDeadline;
      if (overdue || (c->active < limit && may_close_idle(*c))) mark_dead(*c);
    }
  }
  close_dead();
}

void Loop::serve(Conn& c) {
  if (c.turn == turn) return;
  c.turn = turn;
  serve_share(c);
}

void Loop::serve_share(Conn& c) {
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
      submit(c, h, payload);
      if (c.dead) return;
      c.in.pop();
      c.unfinished_since = c.in.buffered() > 0 ? Clock::now() : Clock::time_point{};
    }
    account(c);
    if (!c.reading()) break;
    if (requests >= kRequestsPerTurn || bytes >= kBytesPerTurn) {
      if (std::find(again.begin(), again.end(), &c) == again.end()) again.push_back(&c);
      break;
    }
    const size_t grows = c.in.size_for_more() - c.in.size();
    if (grows > 0 && !may_grow(c, grows)) {
      c.starved = true;
      ++sh.starving;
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
      if (!started(c.unfinished_since)) c.unfinished_since = c.active;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return mark_dead(c);  // closed by the peer, or an error
  }
  watch(c);
}

void Loop::on_writable(Conn& c) {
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

void Loop::on_event(Conn& c, uint32_t ev) {
  if (ev & EPOLLOUT) on_writable(c);
  if (ev & EPOLLIN) serve(c);
  if ((ev & (EPOLLHUP | EPOLLERR)) || ((ev & EPOLLRDHUP) && !(ev & EPOLLIN))) {
    // Peer gone (also while its request waits, or while it is not read):
    // drop it. With data still to read, EPOLLIN reads it and sees the end.
    if (!c.reading() || (ev & (EPOLLHUP | EPOLLERR))) mark_dead(c);
  }
}

void Loop::serve_again() {
  std::vector<Conn*> left;
  left.swap(again);
  for (Conn* c : left) serve(*c);
}

bool Loop::may_grow(const Conn& c, size_t grows) const {
  const size_t limit = c.in.announced() <= kSmallFrame ? kTotalBudget : kTotalBudget - kReserve;
  return sh.held_total + grows <= limit;
}

void Loop::wake_starved() {
  // Connections left waiting for memory get their turn once there is some,
  // oldest first: small frames as soon as they fit, large ones once half the
  // budget is free, so that they do not take turns at its edge.
  for (auto it = starved.begin(); it != starved.end();) {
    Conn* c = *it;
    const bool room = c->in.announced() <= kSmallFrame ? may_grow(*c, c->in.size_for_more() - c->in.size())
                                                       : sh.held_total < kTotalBudget / 2;
    if (!room) {
      ++it;
      continue;
    }
    it = starved.erase(it);
    c->starved = false;
    --sh.starving;
    // It was not read meanwhile: its frame's deadline starts again.
    if (started(c->unfinished_since)) c->unfinished_since = Clock::now();
    again.push_back(c);
  }
}

void Loop::evict_stalled() {
  const auto now = Clock::now();
  if (sh.starving == 0 || now - last_eviction < kEvictionEvery) return;
  last_eviction = now;
  // Memory times the time it has waited for its frame to come or its reply
  // to be taken: the connections costing most go first.
  struct Held {
    double cost;
    Conn* c;
  };
  std::vector<Held> stalled;
  for (auto& [fd, c] : by_fd) {
    // A parked request waits by design; a starved connection is counted with
    // what it holds, since its frame is as unfinished.
    if (c->dead || c->parked) continue;
    auto since = c->unfinished_since;
    if (!started(since) && c->out_pending() > 0) since = c->active;
    if (!started(since) || now - since < kStallGrace) continue;
    stalled.push_back({double(c->held) * std::chrono::duration<double>(now - since).count(), c.get()});
  }
  std::sort(stalled.begin(), stalled.end(), [](const Held& a, const Held& b) { return a.cost > b.cost; });
  size_t freed = 0;
  for (const Held& h : stalled) {
    if (sh.held_total < kTotalBudget / 2 + freed) break;
    freed += h.c->held;
    mark_dead(*h.c);
  }
}

int Loop::pressed_timeout(int timeout) const {
  if (sh.starving == 0) return timeout;
  const int every = int(kEvictionEvery.count());
  return timeout < 0 ? every : std::min(timeout, every);
}

}  // namespace velgor::driver
