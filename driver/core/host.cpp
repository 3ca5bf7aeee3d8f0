/*
 * Runs the driver core inside the caller's process, where callers and two helper threads take
 * turns on it under one mutex. exchange() submits a request and sleeps on `changed` until the
 * core's callback has put a frame in `replies` or the connection no longer waits. Meanwhile the
 * ticker thread expires deadlines and the answers thread collects what cards' threads announce;
 * both wake the sleepers afterwards.
 */
#include "core/host.h"

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/core.h"

namespace velgor::driver {

struct InProcessHost::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  // At most one reply frame per connection, guarded by `mutex`; exchange() takes it out.
  std::map<uint64_t, std::vector<std::byte>> replies;
  std::unique_ptr<Core> core;
  // Written under both mutexes, because run_ticker() reads it under `mutex` and run_answers()
  // under `mail_mu`.
  bool stopping = false;
  std::thread ticker;  // expires deadlines when the clock is not manual
  // Cards' answers, taken on a thread of their own: a card's thread must
  // never wait for `mutex`, which a request may hold meanwhile.
  std::mutex mail_mu;
  std::condition_variable mail;
  bool mail_came = false;
  std::thread answers;

  void run_answers() {
    for (;;) {
      {
        std::unique_lock wait(mail_mu);
        mail.wait(wait, [&] { return mail_came || stopping; });
        if (stopping) return;
        // Cleared before the answers are taken, so that one arriving during take_answers() sets it
        // again and gets another round.
        mail_came = false;
      }
      std::lock_guard lock(mutex);
      core->take_answers();
      changed.notify_all();
    }
  }

  void run_ticker() {
    std::unique_lock lock(mutex);
    while (!stopping) {
      const auto next = core->next_deadline();
      if (next) {
        // A deadline already past gives a wait of 0, not a negative one; a deadline of 5000 at
        // time 4200 waits 800 microseconds.
        const auto wait = std::chrono::microseconds(std::max<Micros>(0, *next - core->now()));
        // Any notification ends this wait early, which lets the loop pick up an earlier deadline
        // that a new request brought.
        changed.wait_for(lock, wait);
      } else {
        changed.wait(lock);
      }
      if (stopping) break;
      core->tick();
      changed.notify_all();
    }
  }
};

InProcessHost::InProcessHost(Config config) : state_(std::make_unique<State>()) {
  // Read here because `config` is moved into the core below.
  const bool manual = config.clock == ClockMode::Manual;
  State* s = state_.get();
  // The callback takes no lock: it counts on running inside a core call made under `mutex`, which
  // cannot be locked twice.
  s->core = std::make_unique<Core>(std::move(config), [s](uint64_t conn, std::span<const std::byte> frame) {
    s->replies[conn].assign(frame.begin(), frame.end());
  });
  s->core->keep_log(true);
  s->core->set_waker([s] {
    std::lock_guard lock(s->mail_mu);
    s->mail_came = true;
    s->mail.notify_all();
  });
  s->answers = std::thread([s] { s->run_answers(); });
  if (!manual) s->ticker = std::thread([s] { s->run_ticker(); });
}

InProcessHost::~InProcessHost() {
  {
    std::lock_guard lock(state_->mutex);
    // run_answers() lets go of `mail_mu` before it locks `mutex`, so holding both here cannot
    // deadlock with it.
    std::lock_guard mail(state_->mail_mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->mail.notify_all();
  // With a manual clock this thread was never started.
  if (state_->ticker.joinable()) state_->ticker.join();
  state_->answers.join();
  // A card's thread that answers from now on finds nobody to wake.
  state_->core->set_waker(nullptr);
}

uint64_t InProcessHost::connect() { return connect(1); }

uint64_t InProcessHost::connect(uint64_t client) {
  std::lock_guard lock(state_->mutex);
  return state_->core->open_connection(client);
}

void InProcessHost::disconnect(uint64_t connection) {
  {
    std::lock_guard lock(state_->mutex);
    state_->core->close_connection(connection);
    state_->replies.erase(connection);
  }
  // Wakes an exchange() still waiting on this connection, which then finds no reply and returns
  // empty.
  state_->changed.notify_all();
}

std::vector<std::byte> InProcessHost::exchange(uint64_t connection,
                                               std::span<const std::byte> request) {
  std::unique_lock lock(state_->mutex);
  Core& core = *state_->core;
  const auto malformed = [&] {
    core.close_connection(connection);
    state_->replies.erase(connection);
    lock.unlock();
    state_->changed.notify_all();
    return std::vector<std::byte>{};
  };
  wire::FrameHeader h{};
  if (request.size() < sizeof h) return malformed();
  std::memcpy(&h, request.data(), sizeof h);
  // The parameter area must be there in full before check_request() below reads it.
  if (!wire::check_request_head(h).empty() || request.size() < sizeof h + h.param_size) {
    return malformed();
  }
  const std::byte* payload = request.data() + sizeof h;
  if (!wire::check_request(h, payload).empty()) return malformed();
  // The frame must end exactly where its header says; the sum is taken in 64 bits so that large
  // sizes cannot wrap.
  if (request.size() != sizeof h + uint64_t{h.param_size} + h.data_size) return malformed();

  // A reply left from before would otherwise pass for the answer to this request.
  state_->replies.erase(connection);
  core.submit(connection, h, {payload, request.size() - sizeof h});
  state_->changed.notify_all();
  // Returns at once if submit() already replied. While it sleeps the mutex is free, so other
  // threads can disconnect, advance the clock or ask waiting().
  state_->changed.wait(lock, [&] {
    return state_->replies.contains(connection) || !core.parked(connection);
  });
  const auto it = state_->replies.find(connection);
  if (it == state_->replies.end()) return {};  // closed while it waited
  std::vector<std::byte> out = std::move(it->second);
  state_->replies.erase(it);
  return out;
}

std::vector<LoggedRequest> InProcessHost::log() const {
  std::lock_guard lock(state_->mutex);
  return state_->core->log();
}

void InProcessHost::clear_log() {
  std::lock_guard lock(state_->mutex);
  state_->core->clear_log();
}

void InProcessHost::sync_recordings() {
  std::lock_guard lock(state_->mutex);
  state_->core->sync_recordings();
}

void InProcessHost::set_fault(uint32_t code, Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->core->set_fault(code, fault);
}

void InProcessHost::advance_clock(std::chrono::microseconds by) {
  {
    std::lock_guard lock(state_->mutex);
    state_->core->advance(by.count());
  }
  state_->changed.notify_all();
}

int InProcessHost::open_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->core->open_connections();
}

bool InProcessHost::waiting(uint64_t connection) const {
  std::lock_guard lock(state_->mutex);
  return state_->core->parked(connection);
}

}  // namespace velgor::driver
