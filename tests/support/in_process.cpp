/*
 * Runs the library against a driver core inside the test process, with no socket between them. The
 * constructor installs the transport and runs the library's start-up; from then on open() maps a
 * handle to a host connection, roundtrip() records each request and passes it to the host, and
 * drop() and close() end the connection. One mutex guards the handle tables, the counters and the
 * recorded requests, but is not held during the exchange itself. The functions at the end build
 * controls and cards for tests.
 */
#include "in_process.h"

#include <cstring>
#include <utility>

#include "cards/startup.h"

namespace velgor::testing {

// A parameter shorter than a word gives 0, which looks the same as a word that is 0. The copy
// avoids reading bytes that may not be aligned for an int32_t.
int32_t SentRequest::param_word() const {
  int32_t word = 0;
  if (param.size() >= sizeof word) std::memcpy(&word, param.data(), sizeof word);
  return word;
}

InProcessTransport::InProcessTransport(driver::Config config)
    : host_(std::make_unique<driver::InProcessHost>(std::move(config))) {
  // The transport must be in place before the start-up, which is to reach the host through it.
  // mutex_ is not held here, because open() and the other calls take it themselves.
  channel::set_transport(this);
  startup_result_ = cards::startup();
}

InProcessTransport::~InProcessTransport() {
  // Uninstalled first, so that new calls do not arrive while the connections are being ended.
  // Dropped ones were disconnected in drop() and are passed over.
  channel::set_transport(nullptr);
  std::lock_guard lock(mutex_);
  for (const auto& [handle, connection] : connections_) {
    if (!dropped_.count(handle)) host_->disconnect(connection);
  }
}

int32_t InProcessTransport::restart() {
  // Keeps the same host, and the counts and recorded requests go on from where they were; call
  // clear() first to see this run alone.
  startup_result_ = cards::startup();
  return startup_result_;
}

void InProcessTransport::set_device_missing(bool missing) {
  std::lock_guard lock(mutex_);
  device_missing_ = missing;
}

int InProcessTransport::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

int InProcessTransport::closes() const {
  std::lock_guard lock(mutex_);
  return closes_;
}

std::vector<SentRequest> InProcessTransport::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Open connections and the next handle number stay, so a handle opened before can still be used,
// and its close then counts without a matching open.
void InProcessTransport::clear() {
  std::lock_guard lock(mutex_);
  sent_.clear();
  opens_ = 0;
  closes_ = 0;
  drops_ = 0;
}

int InProcessTransport::open() {
  std::lock_guard lock(mutex_);
  if (device_missing_) {
    // What the socket transport says when nothing listens there.
    channel::note_failure("no driver at " + wire::device_location().path +
                          ": start velgor-driver");
    return -1;
  }
  // Numbers only go up, so a stale handle is not found instead of reaching a newer connection.
  const int handle = next_handle_++;
  connections_[handle] = host_->connect();
  ++opens_;
  return handle;
}

void InProcessTransport::close(int handle) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(handle);
  if (it == connections_.end()) return;
  // erase tells whether the handle was dropped before, in which case the host has already been
  // told. A drop followed by a close thus gives one disconnect but counts in both drops() and
  // closes().
  if (!dropped_.erase(handle)) host_->disconnect(it->second);
  connections_.erase(it);
  ++closes_;
}

void InProcessTransport::drop(int handle) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(handle);
  // The entry stays in connections_ so that the close that follows still finds it. A second drop
  // of the same handle fails to insert and is not counted.
  if (it == connections_.end() || !dropped_.insert(handle).second) return;
  host_->disconnect(it->second);
  ++drops_;
}

int InProcessTransport::drops() const {
  std::lock_guard lock(mutex_);
  return drops_;
}

// False means that no usable reply came back: an unknown or dropped handle, a request shorter than
// its header, or a reply whose sizes do not fit. The status inside the reply is not looked at, so
// a well-formed error reply returns true.
bool InProcessTransport::roundtrip(int handle, std::span<const std::byte> request,
                                   wire::FrameHeader& reply_header,
                                   std::span<std::byte> reply_payload,
                                   channel::Clock::time_point) {
  uint64_t connection;
  {
    std::lock_guard lock(mutex_);
    const auto it = connections_.find(handle);
    if (it == connections_.end() || dropped_.count(handle)) return false;
    connection = it->second;
    wire::FrameHeader h;
    if (request.size() < sizeof h) return false;
    std::memcpy(&h, request.data(), sizeof h);
    const auto payload = request.subspan(sizeof h);
    // The header's size is capped at what was sent. With 12 payload bytes, a param_size of 4
    // splits them into 4 and 8, while 20 makes all 12 the parameter and leaves the data empty.
    const size_t param_size = std::min<size_t>(h.param_size, payload.size());
    // Recorded before the exchange, so sent() shows a request that is still waiting or that fails
    // later.
    sent_.push_back({h.code_or_status,
                     {payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(param_size)},
                     {payload.begin() + static_cast<std::ptrdiff_t>(param_size), payload.end()}});
  }
  // Outside the lock: a mixer wait blocks here while other threads go on.
  const std::vector<std::byte> reply = host_->exchange(connection, request);
  if (reply.size() < sizeof reply_header) return false;
  std::memcpy(&reply_header, reply.data(), sizeof reply_header);
  const size_t payload_size = reply.size() - sizeof reply_header;
  // Added in 64 bits, so that two large sizes cannot wrap round to a small sum that matches. The
  // second test keeps the copy below within the caller's buffer.
  if (payload_size != uint64_t{reply_header.param_size} + reply_header.data_size ||
      payload_size > reply_payload.size()) {
    return false;
  }
  std::memcpy(reply_payload.data(), reply.data() + sizeof reply_header, payload_size);
  return true;
}

driver::Control make_control(std::string name, driver::ControlType type, uint32_t count,
                             int64_t min, int64_t max, std::vector<int64_t> value,
                             uint32_t index) {
  driver::Control c;
  c.name = std::move(name);
  c.index = index;
  c.type = type;
  c.count = count;
  c.min = min;
  c.max = max;
  c.value = std::move(value);
  // These two types keep their content in `bytes`, so the `value` passed in is discarded. Bytes
  // gets `count` zeros, Iec958 gets 24 whatever the count.
  if (type == driver::ControlType::Bytes || type == driver::ControlType::Iec958) {
    c.bytes.assign(type == driver::ControlType::Bytes ? count : 24, 0);
    c.value.clear();
  }
  return c;
}

driver::Control make_enumerated(std::string name, std::vector<std::string> items,
                                std::vector<int64_t> value, uint32_t index) {
  // Taken before `value` and `items` are moved from. The range covers the item indexes, so three
  // items give 0 to 2.
  const auto count = static_cast<uint32_t>(value.size());
  const auto last = static_cast<int64_t>(items.size()) - 1;
  driver::Control c = make_control(std::move(name), driver::ControlType::Enumerated, count, 0,
                                   last, std::move(value), index);
  c.items = std::move(items);
  return c;
}

// The id and names are fixed, so cards made here differ just in driver name, controls and playback
// channels.
driver::Card make_card(std::string driver_name, std::vector<driver::Control> controls,
                       uint32_t playback_channels) {
  driver::Card card;
  card.driver = std::move(driver_name);
  card.id = "Test";
  card.name = "Test card";
  card.longname = "Test card for the library's tests";
  card.mixername = "Test mixer";
  card.controls = std::move(controls);
  driver::PcmInstance pcm;
  pcm.name = "Test PCM";
  pcm.playback.present = true;
  pcm.playback.max_channels = playback_channels;
  pcm.capture.present = true;
  pcm.capture.max_channels = 2;
  card.pcms.push_back(pcm);
  return card;
}

}  // namespace velgor::testing
