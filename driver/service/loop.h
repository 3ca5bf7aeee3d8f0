// Connections served by one thread with an epoll set of its own: the main
// loop (every connection when it comes, and all but the stream connections
// for good) and each stream worker share this machinery: reading and
// serving a bounded share per turn, replies that wait for the peer to read,
// the memory budget, silent connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "channel/wire.h"
#include "core/core.h"
#include "core/framing.h"

namespace velgor::driver {

using Clock = std::chrono::steady_clock;

// Reply bytes a connection may have waiting for its peer before it is read
// no further (one reply may exceed it: it is always taken whole).
constexpr size_t kOutLimit = 64 * 1024;

class Loop;

struct Conn {
  int fd = -1;
  uint64_t id = 0;
  Loop* loop = nullptr;        // the loop that serves it; changed under the core lock
  RequestReader in;            // bytes received, cut into requests
  std::vector<std::byte> out;  // reply bytes the socket did not take yet
  size_t out_off = 0;
  bool parked = false;         // a request of it waits in the core
  bool starved = false;        // its buffer may not grow: the budget is spent
  bool dead = false;
  uint32_t armed = 0;          // the events epoll watches on it
  uint64_t turn = 0;           // the last turn it was served in
  uint64_t born = 0;           // the turn it came to its loop in
  size_t held = 0;             // its memory as counted in the budget
  Clock::time_point active;    // the last time bytes came or went
  Clock::time_point unfinished_since{};  // the first bytes of a frame not yet whole came; {}: none

  size_t out_pending() const { return out.size() - out_off; }
  // Read only what can be served and answered.
  bool reading() const { return !parked && !starved && !dead && out_pending() <= kOutLimit; }
};

// What every loop shares. Locks, in the only order they are taken:
// `core_mu`, then the core's own (the streams and their stream locks, the
// log; see core/streams.cpp), then one loop's inbox lock.
struct Shared {
  std::mutex core_mu;  // covers `core` (but Core::serve_stream_data) and `by_id`
  std::unique_ptr<Core> core;
  std::unordered_map<uint64_t, Conn*> by_id;
  // Request and reply bytes all connections together hold.
  std::atomic<size_t> held_total{0};
  // Connections whose buffer may not grow until memory comes back; while
  // there are any, loops close those holding memory for frames that do not come.
  std::atomic<size_t> starving{0};
  std::chrono::milliseconds idle_timeout{};  // as ServerOptions gives it

  // When the main loop, asleep, next looks at the core's clock (the core's
  // time); kMainAwake while it is awake and may yet miss a change. Workers
  // wake it only for what comes before.
  static constexpr Micros kMainAwake = std::numeric_limits<Micros>::min();
  std::atomic<Micros> main_wakes_at{kMainAwake};
  // Whether the main loop would look too late at something due at `t`.
  bool main_late_for(Micros t) const {
    const Micros at = main_wakes_at;
    return at == kMainAwake || t < at;
  }
};

class Loop {
 public:
  // Throws std::runtime_error when the epoll set or the wake-up descriptor
  // cannot be had.
  explicit Loop(Shared& shared);
  virtual ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The core's reply for connection `id`, `core_mu` held, from any thread:
  // sent at once on the loop's own thread, else handed to the loop.
  static void route(Shared& shared, uint64_t id, std::span<const std::byte> frame);
  // Takes a connection from another loop; `core_mu` held, `c.loop` already this.
  void adopt(std::unique_ptr<Conn> c);
  // Wakes the loop's thread out of epoll_wait.
  void wake();
  size_t connection_count() const { return count_; }

 protected:
  // Carries out one whole request of `c`.
  virtual void submit(Conn& c, const wire::FrameHeader& h, std::span<const std::byte> payload) = 0;
  // `c` is about to be closed and freed.
  virtual void closing(Conn&) {}
  // A closed connection's memory, for reuse or to free.
  virtual void recycle(std::unique_ptr<Conn>) {}
  // Whether `c` may be closed for silence; `core_mu` held.
  bool may_close_idle(const Conn& c) const;

  // Marks the thread as this loop's, for route().
  void enter();
  // The epoll set: adds `fd` for `events`.
  void add(int fd, uint32_t events);
  void watch(Conn& c);
  void account(Conn& c);
  void deliver(Conn& c, std::span<const std::byte> frame);
  void mark_dead(Conn& c);
  // Closes the connections marked dead: whether there were any.
  bool close_dead();
  void close_silent();
  // One turn's share for a readable connection.
  void serve(Conn& c);
  void serve_share(Conn& c);
  void on_writable(Conn& c);
  // One epoll event of connection `c`.
  void on_event(Conn& c, uint32_t ev);
  // Serves what was left over from the last turn.
  void serve_again();
  // Whether `c` may take `grows` more bytes of the budget.
  bool may_grow(const Conn& c, size_t grows) const;
  void wake_starved();
  // Under pressure, at most every so often: closes the connections whose
  // unfinished frames or untaken replies hold the most memory longest. The
  // main loop's alone: a stream worker's connections are players, which a
  // flood on the main loop must not cost their streams.
  void evict_stalled();
  // The epoll timeout, shortened while the budget is pressed (so that
  // starved connections are looked at again soon).
  int pressed_timeout(int timeout) const;
  // Connections handed over and replies of finished waits, from other threads.
  void take_inbox();
  // Whether `fd` is the wake-up descriptor (then it is read empty).
  bool woken(int fd);
  // Starts serving a connection that came to this loop.
  void welcome(std::unique_ptr<Conn> c);
  // The reply of a request that waited, handed over by another thread.
  void finish_posted(Conn& c, std::span<const std::byte> frame);
  // Its parked request is answered: what came after it is served next.
  void unpark(Conn& c);
  // Takes `c` out of this loop (another loop will serve it); `core_mu` held.
  std::unique_ptr<Conn> release(Conn& c);

  Shared& sh;
  int epoll_fd = -1;
  int wake_fd = -1;
  std::unordered_map<int, std::unique_ptr<Conn>> by_fd;
  std::vector<Conn*> to_close;
  std::vector<Conn*> again;    // with work left for the next turn
  std::vector<Conn*> starved;  // not read until the budget has room, oldest first
  uint64_t turn = 0;
  std::atomic<size_t> count_{0};  // connections it serves
  Clock::time_point last_eviction{};

 private:
  struct Posted {
    uint64_t id;
    std::vector<std::byte> frame;
  };
  void post(uint64_t id, std::span<const std::byte> frame);

  std::mutex inbox_mu;
  std::vector<Posted> posted;
  std::vector<std::unique_ptr<Conn>> arrivals;
};

}  // namespace velgor::driver
