#include "service/stream_worker.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace velgor::driver {

StreamWorker::StreamWorker(Shared& shared, Loop& main, bool paced) : Loop(shared), main_(main), paced_(paced) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("a stream worker thread: ") + e.what());
  }
}

StreamWorker::~StreamWorker() {
  stopping_ = true;
  wake();
  thread_.join();
}

void StreamWorker::submit(Conn& c, const wire::FrameHeader& h, std::span<const std::byte> payload) {
  std::optional<Micros> next;
  if (const auto frame = sh.core->serve_stream_data(c.id, h, payload, scratch_, &next)) {
    deliver(c, *frame);
    // A data request moves only its stream's next event (a write may start
    // it): the main loop is told only when that comes before its own wake.
    if (paced_ && next && sh.main_late_for(*next)) main_.wake();
    return;
  }
  bool late = false;
  {
    std::lock_guard lock(sh.core_mu);
    sh.core->submit(c.id, h, payload);
    if (!c.dead) c.parked = sh.core->parked(c.id);
    // A parked wait, a stream started or ended: whatever it changed, the
    // core's next deadline says when the main loop must tick.
    const auto due = sh.core->next_deadline();
    late = due && sh.main_late_for(*due);
  }
  if (late) main_.wake();
}

void StreamWorker::run() {
  enter();
  epoll_event events[64];
  Clock::time_point last_sweep = Clock::now();
  while (!stopping_) {
    ++turn;
    // Silent connections and the memory budget are looked at once a second.
    const int n = ::epoll_wait(epoll_fd, events, 64, again.empty() ? pressed_timeout(1000) : 0);
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "velgor-driver: a stream worker's epoll_wait failed: %s\n", std::strerror(errno));
      std::abort();
    }
    take_inbox();
    serve_again();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (woken(fd)) continue;
      const auto it = by_fd.find(fd);
      if (it == by_fd.end() || it->second->born == turn) continue;
      on_event(*it->second, events[i].events);
    }
    close_dead();
    if (Clock::now() - last_sweep >= std::chrono::seconds(1)) {
      last_sweep = Clock::now();
      close_silent();
    }
    wake_starved();
    close_dead();
  }
}

}  // namespace velgor::driver
