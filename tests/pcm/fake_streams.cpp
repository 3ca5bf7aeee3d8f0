/*
 * Stands in for the driver behind the library's channel: it plays the part of PCM streams itself
 * and passes other requests on to a real in-process transport. The constructor installs it, after
 * which roundtrip() receives each request, answers it from a queued override or from answer(), and
 * logs it with the result. Stream records, log, overrides and the dead flag share one mutex, as
 * library threads and the test both touch them. The functions at the end build the card
 * descriptions and the configuration that such a test starts from.
 */
#include "fake_streams.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "hwparams/params.h"

namespace velgor::testing {
namespace {

// The codes between the two ranges are not stream requests and go to the inner transport with the
// rest.
bool is_stream_code(uint32_t code) {
  return (code >= REQ_PCM_OPEN && code <= REQ_PCM_HW_REFINE) ||
         (code >= REQ_PCM_HW_PARAMS && code <= REQ_PCM_START);
}

// Linux's EBADFD, negated: the stream's state does not allow the request.
constexpr int32_t kEBADFD = -77;

}  // namespace

// Copies no more than the smaller of the two sizes, so a short parameter leaves the remaining
// fields zero and a long one is cut off.
request_block Logged::block() const {
  request_block b{};
  std::memcpy(&b, param.data(), std::min(param.size(), sizeof b));
  return b;
}

int32_t Logged::word() const {
  int32_t w = 0;
  std::memcpy(&w, param.data(), std::min(param.size(), sizeof w));
  return w;
}

// config_ has to be a copy made before inner_ takes the argument by move, because caps() goes on
// reading the cards from it.
FakeStreams::FakeStreams(driver::Config config) : config_(config), inner_(std::move(config)) {
  channel::set_transport(this);
}

FakeStreams::~FakeStreams() { channel::set_transport(&inner_); }

std::vector<Logged> FakeStreams::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Filters the copy that log() returns, so the mutex is held only while copying and must not be
// taken here as well.
std::vector<Logged> FakeStreams::log_of(uint32_t code) const {
  std::vector<Logged> out;
  for (auto& l : log()) {
    if (l.code == code) out.push_back(l);
  }
  return out;
}

void FakeStreams::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// An unknown id gives a default record, so the result alone does not prove that the stream exists;
// stream_ids() lists those that were opened.
FakeStream FakeStreams::stream(int32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(id);
  return it == streams_.end() ? FakeStream{} : it->second;
}

std::vector<int32_t> FakeStreams::stream_ids() const {
  std::lock_guard lock(mutex_);
  return order_;
}

void FakeStreams::override_next(Override o) {
  std::lock_guard lock(mutex_);
  overrides_.push_back(o);
}

// Call this after the stream is opened, because an open stores a fresh record over any room set
// before. A negative value removes the limit, and each call may then move up to a whole buffer.
void FakeStreams::set_room(int32_t id, int32_t bytes) {
  std::lock_guard lock(mutex_);
  streams_[id].room = bytes;
}

void FakeStreams::kill() {
  std::lock_guard lock(mutex_);
  dead_ = true;
}

int FakeStreams::open() {
  {
    // The lock ends before the inner call, so a slow inner transport does not hold up other
    // threads.
    std::lock_guard lock(mutex_);
    if (dead_) return -1;
  }
  return inner_.open();
}

void FakeStreams::close(int handle) { inner_.close(handle); }

// Gives null for a card or instance out of range and for a direction the instance lacks. Negative
// values are refused before the casts, which would turn them into huge indexes. The pointer leads
// into config_.
const driver::StreamCaps* FakeStreams::caps(const FakeStream& s) const {
  if (s.card < 0 || static_cast<size_t>(s.card) >= config_.cards.size()) return nullptr;
  const auto& pcms = config_.cards[static_cast<size_t>(s.card)].pcms;
  if (s.instance < 0 || static_cast<size_t>(s.instance) >= pcms.size()) return nullptr;
  const auto& p = pcms[static_cast<size_t>(s.instance)];
  const auto& c = s.direction == 0 ? p.playback : p.capture;
  return c.present ? &c : nullptr;
}

// The request must hold a whole header and at least param_size bytes after it; whatever follows
// those is its data. False means a transport failure, while a request the driver refuses returns
// true with a negative result.
bool FakeStreams::roundtrip(int handle, std::span<const std::byte> request,
                            wire::FrameHeader& reply_header, std::span<std::byte> reply_payload) {
  wire::FrameHeader h;
  std::memcpy(&h, request.data(), sizeof h);
  const auto payload = request.subspan(sizeof h);
  Logged entry{h.code_or_status,
               {payload.begin(), payload.begin() + h.param_size},
               {payload.begin() + h.param_size, payload.end()},
               0, 0, 0};
  // Records the scheduling of the calling thread, so that a test can check which policy and
  // priority a request was sent under.
  sched_param sp{};
  pthread_getschedparam(pthread_self(), &entry.policy, &sp);
  entry.priority = sp.sched_priority;
  {
    std::lock_guard lock(mutex_);
    if (dead_) {
      log_.push_back(entry);
      return false;
    }
  }
  if (!is_stream_code(h.code_or_status)) {
    const bool ok = inner_.roundtrip(handle, request, reply_header, reply_payload);
    if (ok && h.param_size >= 4) {
      int32_t word = 0;
      // A reply made of a request_block has its result at byte 16; in other replies the first word
      // is taken.
      const size_t at = h.param_size == sizeof(request_block) ? 16 : 0;
      std::memcpy(&word, reply_payload.data() + at, sizeof word);
      entry.result = word;
    }
    std::lock_guard lock(mutex_);
    log_.push_back(entry);
    return ok;
  }

  // Held until the return: answer() and caps() use the shared state without locking it themselves.
  std::lock_guard lock(mutex_);
  // The work is done on copies, so the log keeps the parameter and data as they were sent.
  std::vector<std::byte> param(entry.param), data(entry.data);
  // Room for what a read or a record request gives back.
  const auto shape = wire::shape_of(h.code_or_status);
  if (shape && shape->data == wire::DataKind::ReadBuffer && param.size() == sizeof(request_block)) {
    // A negative count becomes 0 first; cast directly, it would ask for an enormous buffer.
    data.resize(static_cast<size_t>(std::max(0, entry.block().byte_count)));
  }
  int32_t result = 0;
  request_block block{};
  const bool is_block = param.size() == sizeof block;
  if (is_block) std::memcpy(&block, param.data(), sizeof block);
  const int32_t target = is_block ? block.target : entry.word();

  bool overridden = false;
  // The first override in queue order that fits the code and stream wins, and a negative stream_id
  // fits every stream. It replaces answer() altogether, so an overridden open creates no stream
  // and an overridden write stores no bytes.
  for (auto it = overrides_.begin(); it != overrides_.end(); ++it) {
    if (it->code != h.code_or_status || (it->stream_id >= 0 && it->stream_id != target)) continue;
    // Copied because the erase below invalidates the iterator. With times at 2, two matching
    // requests are answered and the second removes the entry.
    const Override o = *it;
    if (--it->times <= 0) overrides_.erase(it);
    if (o.transport) {
      log_.push_back(entry);
      return false;
    }
    result = o.result;
    // The count() check keeps operator[] from creating a stream that was never opened.
    if (o.state_after && streams_.count(target)) streams_[target].state = *o.state_after;
    overridden = true;
    break;
  }
  if (!overridden) {
    result = answer(h.code_or_status, target, is_block ? &block : nullptr, data.data(),
                    static_cast<uint32_t>(data.size()));
  }
  if (is_block) {
    block.result = result;
    std::memcpy(param.data(), &block, sizeof block);
  }
  entry.result = result;
  log_.push_back(entry);

  uint32_t back = static_cast<uint32_t>(data.size());
  if (shape && shape->data == wire::DataKind::WriteBuffer) back = 0;
  // A read returns just the bytes it got: asked for 4096 with room for 1000, it sends back 1000,
  // and an error sends none. Requests that are neither reads nor writes return their whole data,
  // which answer() changed in place.
  if (shape && shape->data == wire::DataKind::ReadBuffer) back = result > 0 ? uint32_t(result) : 0;
  reply_header = {wire::kReplyMagic, wire::kStatusOk, static_cast<uint32_t>(param.size()), back};
  if (param.size() + back > reply_payload.size()) return false;
  std::memcpy(reply_payload.data(), param.data(), param.size());
  if (back) std::memcpy(reply_payload.data() + param.size(), data.data(), back);
  return true;
}

// The caller holds the mutex. block is null when the parameter is not a request_block, yet open,
// read and write need one. Results are 0, a byte count or a negative errno.
int32_t FakeStreams::answer(uint32_t code, int32_t target, request_block* block, std::byte* data,
                            uint32_t data_size) {
  if (code == REQ_PCM_OPEN) {
    FakeStream s;
    s.card = block->target;
    s.direction = block->value;
    s.instance = block->device;
    const driver::StreamCaps* c = caps(s);
    // ENODEV for a device that is not there, and EBUSY below once all substreams are taken. Closed
    // streams stay in the map, so only open ones count.
    if (!c) return -19;
    int open_here = 0;
    for (const auto& [id, other] : streams_) {
      open_here += other.open && other.card == s.card && other.instance == s.instance &&
                   other.direction == s.direction;
    }
    if (open_here >= static_cast<int>(c->substreams)) return -16;
    s.id = next_id_++;
    streams_[s.id] = s;
    order_.push_back(s.id);
    std::memcpy(data, &s.id, sizeof s.id);
    return 0;
  }
  const auto it = streams_.find(target);
  if (it == streams_.end() || !it->second.open) return -77;
  FakeStream& s = it->second;
  const driver::StreamCaps& c = *caps(s);
  switch (code) {
    case REQ_PCM_CLOSE:
      // The record stays, so a test can still look at what was played after the close.
      s.open = false;
      return 0;
    case REQ_PCM_HW_REFINE:
    case REQ_PCM_HW_PARAMS: {
      snd_pcm_hw_params hw;
      std::memcpy(&hw, data, sizeof hw);
      const auto narrow = [&](int var, uint32_t lo, uint32_t hi) {
        snd_interval v{lo, hi, SND_INTERVAL_INTEGER};
        return interval_refine(hw_param_interval(&hw, var), &v) >= 0;
      };
      uint32_t rate_lo = c.rate_min, rate_hi = c.rate_max;
      if (!c.rates.empty()) {
        rate_lo = *std::min_element(c.rates.begin(), c.rates.end());
        rate_hi = *std::max_element(c.rates.begin(), c.rates.end());
      }
      snd_mask& formats = hw.masks[SND_PCM_HW_PARAM_FORMAT];
      formats.bits[0] &= static_cast<uint32_t>(c.formats);
      formats.bits[1] &= static_cast<uint32_t>(c.formats >> 32);
      bool ok = (formats.bits[0] | formats.bits[1]) != 0;
      // Each call stands before "&& ok" so that it runs even after an earlier failure and all the
      // intervals are narrowed in the reply.
      ok = narrow(SND_PCM_HW_PARAM_CHANNELS, c.min_channels, c.max_channels) && ok;
      ok = narrow(SND_PCM_HW_PARAM_RATE, rate_lo, rate_hi) && ok;
      ok = narrow(SND_PCM_HW_PARAM_BUFFER_BYTES, c.period_bytes_min, c.buffer_bytes_max) && ok;
      ok = narrow(SND_PCM_HW_PARAM_PERIODS, c.periods_min, c.periods_max) && ok;
      ok = narrow(SND_PCM_HW_PARAM_PERIOD_BYTES, c.period_bytes_min, c.period_bytes_max) && ok;
      std::memcpy(data, &hw, sizeof hw);
      if (!ok) return -22;
      if (code == REQ_PCM_HW_PARAMS) {
        // Takes the low end of what remains: a buffer still open from 4096 to 65536 bytes becomes
        // 4096.
        s.channels = static_cast<int32_t>(hw_param_interval(&hw, SND_PCM_HW_PARAM_CHANNELS)->min);
        s.buffer_bytes =
            static_cast<int32_t>(hw_param_interval(&hw, SND_PCM_HW_PARAM_BUFFER_BYTES)->min);
        s.state = SND_PCM_STATE_SETUP;
      }
      return 0;
    }
    case REQ_PCM_SW_PARAMS:
      return s.state >= SND_PCM_STATE_SETUP ? 0 : kEBADFD;
    case REQ_PCM_PREPARE:
      // Any state but OPEN may be prepared, which is also the way out of an XRUN.
      if (s.state == SND_PCM_STATE_OPEN) return kEBADFD;
      s.state = SND_PCM_STATE_PREPARED;
      return 0;
    case REQ_PCM_START:
      if (s.state != SND_PCM_STATE_PREPARED) return kEBADFD;
      s.state = SND_PCM_STATE_RUNNING;
      return 0;
    case REQ_PCM_DROP:
      if (s.state == SND_PCM_STATE_OPEN) return kEBADFD;
      s.state = SND_PCM_STATE_SETUP;
      return 0;
    case REQ_PCM_PAUSE:
      if (s.state != SND_PCM_STATE_RUNNING) return kEBADFD;
      s.state = SND_PCM_STATE_PAUSED;
      return 0;
    case REQ_PCM_RESUME:
      if (s.state != SND_PCM_STATE_PAUSED) return kEBADFD;
      s.state = SND_PCM_STATE_RUNNING;
      return 0;
    case REQ_PCM_STATUS: {
      snd_pcm_status st{};
      st.state = s.state;
      std::memcpy(data, &st, std::min<size_t>(sizeof st, data_size));
      return 0;
    }
    case REQ_PCM_WAIT:
      // Returns at once, as no time passes here; a stream without room gets more only through
      // set_room().
      return 0;
    case REQ_PCM_WRITE:
    case REQ_PCM_READ: {
      // No request here leads to this state; a test sets it with an override's state_after.
      if (s.state == SND_PCM_STATE_XRUN) return VELGOR_EPIPE;
      if (s.state != SND_PCM_STATE_PREPARED && s.state != SND_PCM_STATE_RUNNING) return kEBADFD;
      // With room for 1000, a request of 4096 bytes moves 1000 and the next one gets EAGAIN.
      int32_t take = std::min(block->byte_count, s.room < 0 ? s.buffer_bytes : s.room);
      if (take <= 0) return VELGOR_EAGAIN;
      if (code == REQ_PCM_WRITE) {
        s.played.insert(s.played.end(), data, data + take);
      } else {
        // Capture: a counting byte pattern.
        for (int32_t i = 0; i < take; ++i) data[i] = static_cast<std::byte>(s.played.size() + size_t(i));
        // For capture, played only counts the bytes given out, so the pattern continues across
        // reads: after 300 bytes the next begins at 300 mod 256, or 44.
        s.played.resize(s.played.size() + static_cast<size_t>(take));
      }
      if (s.room >= 0) s.room -= take;
      // The first transfer starts a prepared stream without a START request.
      s.state = SND_PCM_STATE_RUNNING;
      return take;
    }
    default:
      return -22;
  }
}

// --- cards -------------------------------------------------------------------

std::vector<driver::Control> emu_controls(uint32_t sends) {
  using driver::ControlType;
  std::vector<driver::Control> out;
  // The controls of the three rounds share their names and differ only in the index passed last.
  for (uint32_t ci = 0; ci < 3; ++ci) {
    out.push_back(make_control("EMU10K1 PCM Send Volume", ControlType::Integer, sends, 0, 255,
                               std::vector<int64_t>(sends, 100), ci));
    out.push_back(make_control("EMU10K1 PCM Send Routing", ControlType::Integer, sends, 0, 63,
                               std::vector<int64_t>(sends, 5), ci));
  }
  out.push_back(make_control("Wave Surround Playback Volume", ControlType::Integer, 2, 0, 100,
                             {50, 50}));
  out.push_back(make_control("Wave Center Playback Volume", ControlType::Integer, 1, 0, 100, {50}));
  out.push_back(make_control("Wave LFE Playback Volume", ControlType::Integer, 1, 0, 100, {50}));
  out.push_back(
      make_control("Headphone Center Playback Switch", ControlType::Boolean, 1, 0, 1, {0}, 1));
  out.push_back(
      make_control("Headphone LFE Playback Switch", ControlType::Boolean, 1, 0, 1, {0}, 1));
  out.push_back(make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {20, 20}));
  return out;
}

std::vector<driver::Control> ymf_controls() {
  using driver::ControlType;
  return {make_control("Shared Rear/Line-In Switch", ControlType::Boolean, 1, 0, 1, {0}),
          make_control("Surround Playback Switch", ControlType::Boolean, 2, 0, 1, {0, 0}),
          make_control("Surround Playback Volume", ControlType::Integer, 2, 0, 31, {3, 3}),
          make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {20, 20})};
}

std::vector<driver::Control> cmi_controls() {
  using driver::ControlType;
  return {make_control("Four Channel Mode", ControlType::Boolean, 1, 0, 1, {0}),
          make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {20, 20})};
}

driver::PcmInstance instance(std::string name, uint32_t playback_channels, uint32_t fixed_rate) {
  driver::PcmInstance p;
  p.name = std::move(name);
  for (auto* c : {&p.playback, &p.capture}) {
    c->present = true;
    c->min_channels = 1;
    c->max_channels = 2;
    c->rate_min = 8000;
    c->rate_max = 48000;
    // A fixed rate of 0 leaves the list empty, and the range of 8000 to 48000 applies.
    if (fixed_rate) c->rates = {fixed_rate};
    c->buffer_bytes_max = 65536;
    c->period_bytes_min = 64;
    c->period_bytes_max = 65536;
    c->periods_min = 2;
    c->periods_max = 1024;
  }
  // Must follow the loop, which gives both directions 2 channels; capture keeps that.
  p.playback.max_channels = playback_channels;
  return p;
}

driver::Card card_of(std::string driver_name, std::vector<driver::Control> controls,
                     std::vector<driver::PcmInstance> pcms) {
  // The library refuses a card without controls.
  if (controls.empty()) {
    controls.push_back(make_control("Master Playback Volume", driver::ControlType::Integer, 2, 0,
                                    31, {20, 20}));
  }
  driver::Card card = make_card(std::move(driver_name), std::move(controls));
  card.pcms = std::move(pcms);
  return card;
}

driver::Config config_with(driver::Card card) {
  driver::Config config;
  config.cards.push_back(std::move(card));
  config.clock = driver::ClockMode::Free;
  return config;
}

}  // namespace velgor::testing
