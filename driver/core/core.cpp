/*
 * Carries out the client requests of the emulated sound driver and sends each reply through a
 * sink. A request enters at submit, has its areas laid out in a reply buffer, may meet a
 * configured fault, and is then dispatched to a control handler or to the streams. Handlers that
 * can answer do so at once; the others park the connection, and a card's answer, a mixer change, a
 * lost card or tick ends the wait. Card threads do not touch this state directly: their answers
 * pass through a locked mailbox, by default until take_answers runs them. The owner is expected to
 * call tick by the time next_deadline gives. Change counters per card, compared with what each
 * client process has seen, decide what a mixer wait reports.
 */
#include "core/core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/host_stream.h"
#include "core/streams.h"
#include "velgor.h"

namespace velgor::driver {
namespace {

// A mixer wait reports how many changes the client had not seen, capped at
// what a signed 16-bit reader (the mixer program takes it so) still reads as
// a change rather than as an error.
int32_t change_count(uint64_t news) {
  // With 40000 unseen changes the answer is 32767; uncapped, a 16-bit reader would take 40000 as
  // -25536, an error.
  return int32_t(std::min<uint64_t>(news, std::numeric_limits<int16_t>::max()));
}

// A process that has had no connection for this long is forgotten.
constexpr Micros kClientIdle = 60'000'000;
// The soonest host cards are asked again whether their device is still
// there (each says when it wants to be).
constexpr Micros kSoonestLook = 10'000;
// Reply room kept between requests; most requests fit.
constexpr size_t kKeptScratch = 256 * 1024;

// The areas are byte spans of the sizes wire::check_request let through;
// records are copied in and out whole, never read at an offset.
template <class T>
T load(std::span<const std::byte> s) {
  // Copied rather than cast, because a span of bytes promises no alignment for T. The span must
  // hold at least sizeof(T) bytes; nothing here checks it.
  T v;
  std::memcpy(&v, s.data(), sizeof v);
  return v;
}
// Writes only the first sizeof(T) bytes; a longer span keeps its tail. Callers that store one
// record of an array pass a subspan starting at that record.
template <class T>
void store(std::span<std::byte> s, const T& v) {
  std::memcpy(s.data(), &v, sizeof v);
}

// A word parameter, or the first word of a block (its target).
int32_t word_of(std::span<const std::byte> param) { return load<int32_t>(param); }

// Loads and stores the whole block, so the other fields keep their values. The area must be a full
// request_block, not a bare word.
void set_block_result(std::span<std::byte> param, int32_t result) {
  request_block b = load<request_block>(param);
  b.result = result;
  store(param, b);
}

// Cuts the name to room - 1 characters and zeroes the rest, so the field is terminated and carries
// no leftover bytes: 20 characters into room for 16 leave 15 and a zero. `room` must be at least
// 1, since room - 1 is unsigned.
void copy_name(char* dst, size_t room, const std::string& src) {
  const size_t n = std::min(room - 1, src.size());
  std::memcpy(dst, src.data(), n);
  std::memset(dst + n, 0, room - n);
}

// `numid` counts from 1, so callers pass the control's index plus one. The id is cleared first
// because callers hand in uninitialised records.
void fill_id(snd_ctl_elem_id& id, uint32_t numid, const Control& c) {
  std::memset(&id, 0, sizeof id);
  id.numid = numid;
  id.iface = SND_CTL_ELEM_IFACE_MIXER;
  copy_name(id.name, sizeof id.name, c.name);
  id.index = c.index;
}

// A direction the card lacks goes out as all zeros, so its substream count reads 0. The 64-bit
// format mask is split low word first: format bit 34 becomes bit 2 of formats[1].
void fill_caps(pcm_stream_caps& out, const StreamCaps& in) {
  std::memset(&out, 0, sizeof out);
  if (!in.present) return;
  out.substreams = in.substreams;
  out.min_channels = in.min_channels;
  out.max_channels = in.max_channels;
  out.rate_min = in.rate_min;
  out.rate_max = in.rate_max;
  out.formats[0] = uint32_t(in.formats);
  out.formats[1] = uint32_t(in.formats >> 32);
  out.buffer_bytes_max = in.buffer_bytes_max;
}

int32_t wire_type(ControlType t) {
  switch (t) {
    case ControlType::Boolean: return SND_CTL_ELEM_TYPE_BOOLEAN;
    case ControlType::Integer: return SND_CTL_ELEM_TYPE_INTEGER;
    case ControlType::Enumerated: return SND_CTL_ELEM_TYPE_ENUMERATED;
    case ControlType::Bytes: return SND_CTL_ELEM_TYPE_BYTES;
    case ControlType::Iec958: return SND_CTL_ELEM_TYPE_IEC958;
    case ControlType::Integer64: return SND_CTL_ELEM_TYPE_INTEGER64;
  }
  return SND_CTL_ELEM_TYPE_INTEGER;
}

bool is_block(uint32_t code) {
  const auto shape = wire::shape_of(code);
  return shape && shape->param == wire::ParamKind::Block;
}

// A stream request as Streams takes it: a block, or (close) the stream id
// as the word; and what it gives back into the request.
template <class Request>
StreamRequest stream_request(const Request& r) {
  // The size of the parameter area tells the two shapes apart. For a bare word the other block
  // fields stay zero, and the data area is shared with the request, not copied.
  request_block b{};
  if (r.param.size() == sizeof b) b = load<request_block>(r.param);
  else b.target = word_of(r.param);
  return StreamRequest{r.connection, r.header->code_or_status, b, r.data, r.data_back};
}
// The block is written back only where one came in, so a close keeps its word. The result still
// reaches r.result, which the log reads.
template <class Request>
void take_back(Request& r, const StreamRequest& sr) {
  r.status = sr.status;
  if (r.param.size() == sizeof sr.block) store(r.param, sr.block);
  r.data_back = sr.data_back;
  r.result = sr.block.result;
}

}  // namespace

ValueRoom value_room() {
  return {SND_CTL_ELEM_VALUE_INTEGERS, SND_CTL_ELEM_VALUE_INTEGER64S, SND_CTL_ELEM_VALUE_BYTES};
}

Core::Core(Config config, ReplySink sink) : config_(std::move(config)), sink_(std::move(sink)) {
  // The position in cards_ is the card number clients use, so models come before the emulated
  // cards, as Config promises. card_state_ has one entry per card at the same index.
  cards_ = config_.models;
  for (const Card& c : config_.cards) cards_.push_back(std::make_shared<EmulatedCard>(c));
  card_state_ = std::vector<CardState>(cards_.size());
  watching_cards_ = std::any_of(cards_.begin(), cards_.end(), [](const auto& m) { return m->on_watch(); });
  if (!config_.log_path.empty()) {
    log_file_ = std::fopen(config_.log_path.c_str(), "a");
    if (!log_file_) throw std::runtime_error(config_.log_path + ": cannot open the log file");
    // Line buffering hands each request's line to the system as it is finished, so the log can be
    // followed while the driver runs.
    std::setvbuf(log_file_, nullptr, _IOLBF, 0);
  }
  streams_ = std::make_unique<Streams>(*this);
  faults_armed_ = !config_.faults.empty();
  for (const auto& m : cards_) {
    // The callbacks hold the mailbox and not the core, so a card that answers after the core is
    // destroyed still has somewhere to post.
    m->answer_through([mail = mailbox_](std::function<void()> answer) { mail->post(std::move(answer)); });
    m->answer_streams_through([mail = mailbox_](std::function<void()> answer) {
      std::function<void(const std::function<void()>&)> run;
      {
        std::lock_guard lock(mail->mu);
        // The runner is copied under the lock but called outside it; it may then use the mailbox
        // itself without waiting on its own lock. With a runner set, stream answers skip the queue
        // that take_answers empties.
        run = mail->run;
      }
      if (run) return run(answer);
      mail->post(std::move(answer));
    });
  }
}

// `wake` runs with the lock held, so it cannot be replaced or cleared halfway through a call. It
// should only signal the owner: calling take_answers from inside it would ask for the same lock
// again.
void Core::Mailbox::post(std::function<void()> answer) {
  std::lock_guard lock(mu);
  answers.push_back(std::move(answer));
  if (wake) wake();
}

Core::~Core() {
  // Declared outside the locked block, so the answers that never ran, and whatever they own, are
  // destroyed after the lock is released.
  std::vector<std::function<void()>> dropped;
  {
    // A card's thread may answer after the core is gone: nobody is woken.
    std::lock_guard lock(mailbox_->mu);
    mailbox_->wake = nullptr;
    mailbox_->run = nullptr;
    dropped.swap(mailbox_->answers);
  }
  // The streams were built with a reference to this core, so they end here, while the core's other
  // members and the log file still exist.
  streams_.reset();
  if (log_file_) std::fclose(log_file_);
}

void Core::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mailbox_->mu);
  mailbox_->wake = std::move(wake);
}

// Affects stream answers that come from now on; those already queued still wait for take_answers.
void Core::set_answer_runner(std::function<void(const std::function<void()>&)> run) {
  std::lock_guard lock(mailbox_->mu);
  mailbox_->run = std::move(run);
}

// The queue is swapped out and run without the lock, so an answer may lead to another post. That
// one waits for the next call.
void Core::take_answers() {
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard lock(mailbox_->mu);
    answers.swap(mailbox_->answers);
  }
  for (const auto& answer : answers) answer();
}

Micros Core::now() const {
  // The other two modes use the steady clock, so setting the system's time of day moves no
  // deadline.
  if (config_.clock == ClockMode::Manual) return manual_now_;
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void Core::attach_devices(DescriptorWatch& watch) {
  // Kept so that watch_cards can attach a card again when it comes back; the watch must therefore
  // outlive its use here.
  watch_ = &watch;
  for (size_t i = 0; i < cards_.size(); ++i) attach_card(uint32_t(i));
}

void Core::attach_card(uint32_t card) {
  if (!watch_) return;
  // The changed control's index is dropped: changes are counted per card, and clients read the
  // values again. Without a watch a card is simply not attached.
  cards_[card]->attach(*watch_, CardEvents{[this, card](size_t) { note_change(card); },
                                          [this, card](const std::string& why) { lose_card(card, why); }});
}

// Time does not go backwards: zero or a negative step only runs tick. Outside ClockMode::Manual,
// now() ignores manual_now_, so this is a plain tick there too.
void Core::advance(Micros by) {
  if (by > 0) manual_now_ += by;
  tick();
}

uint64_t Core::open_connection(uint64_t client) {
  const uint64_t id = next_connection_++;
  connections_.emplace(id, Connection{client, std::nullopt});
  // Connections of one process share a client record. A second connection finds it and keeps the
  // seen counts, so changes still unreported are not lost.
  auto [it, fresh] = clients_.try_emplace(client);
  if (fresh) {
    // What the process has seen starts at its first contact.
    it->second.seen.resize(card_state_.size());
    for (size_t c = 0; c < card_state_.size(); ++c) it->second.seen[c] = card_state_[c].changes;
  }
  ++it->second.connections;
  it->second.last_seen = now();
  return id;
}

// Closing an unknown connection does nothing. The streams go first, then the idle time of the
// process starts counting. An answer still on its way from a card finds nobody parked and is
// dropped.
void Core::close_connection(uint64_t connection) {
  const auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  streams_->close_connection(connection);
  if (const auto cl = clients_.find(it->second.client); cl != clients_.end()) {
    --cl->second.connections;
    cl->second.last_seen = now();
  }
  connections_.erase(it);
  // parked_ids_ must name only live connections: its readers look ids up with at(), which throws
  // for one that is missing.
  std::erase(parked_ids_, connection);
}

// Both conditions are needed: a process with an open connection may be silent for any time and
// stay known. One that reconnects before it is forgotten goes on from its old seen counts.
void Core::forget_idle_clients(Micros idle) {
  const Micros t = now();
  std::erase_if(clients_, [&](const auto& kv) {
    return kv.second.connections == 0 && t - kv.second.last_seen >= idle;
  });
}

bool Core::parked(uint64_t connection) const {
  const auto it = connections_.find(connection);
  return it != connections_.end() && it->second.parked.has_value();
}

bool Core::holds_streams(uint64_t connection) const { return streams_->any_of_connection(connection); }

// The connection must be open, since at() throws otherwise. Its client record exists too, because
// forget_idle_clients spares clients with connections.
Core::Client& Core::client_of(uint64_t connection) {
  return clients_[connections_.at(connection).client];
}

// Takes one request to its reply, or leaves the connection parked. The header and payload sizes
// must already have passed the wire check, as the areas are cut from them unchecked.
void Core::submit(uint64_t connection, const wire::FrameHeader& h,
                  std::span<const std::byte> payload) {
  const auto conn = connections_.find(connection);
  if (conn == connections_.end()) return;
  const uint32_t code = h.code_or_status;
  const auto shape = wire::shape_of(code);
  if (!shape || conn->second.parked) {
    // Unknown code, or a second request while one waits: not carried out.
    Request r{connection, &h, {}, {}, 0};
    r.status = wire::kStatusBadCommand;
    // Here a known shape means the connection was already parked, so the code itself was good and
    // only the request fails. The parked one stays untouched.
    if (shape) r.status = wire::kStatusGenFailure;
    log_request(r);
    reply_status(connection, r.status);
    return;
  }
  client_of(connection).last_seen = now();
  Request r = take_in(connection, h, payload, *shape, scratch_);

  // Looked up before dispatch, so a faulted request changes no card or stream; only the fault's
  // own counters move.
  if (const auto fault = take_fault(code, r.param)) {
    if (fault->kind == FaultKind::Transport) {
      r.status = wire::kStatusGenFailure;
      log_request(r);
      reply_status(connection, r.status);
      return;
    }
    // Answer with the given result, without doing the request.
    r.result = fault->result;
    // The given result goes wherever a client may look for it: the block's result word and,
    // outside an open, a four-byte data area.
    if (shape->param == wire::ParamKind::Block) set_block_result(r.param, r.result);
    if (shape->data == wire::DataKind::Fixed && shape->fixed_size == 4 && code != REQ_PCM_OPEN) {
      store(r.data, r.result);
    }
    // A faulted read brings no samples, so none of the room reserved for them is sent.
    if (shape->data == wire::DataKind::ReadBuffer) r.data_back = 0;
    log_request(r);
    reply(r);
    return;
  }

  // A parked request has been copied by now, as its areas in scratch_ are reused by the next
  // request. It is logged and answered when it ends.
  if (dispatch(r) == Outcome::Park) return;
  log_request(r);
  reply(r);
}

// `room` is the size of the data area, `back` how much of it the reply carries. A write of 4096
// bytes has room 4096 and back 0; a read with byte_count 4096 has 4096 for both. The returned
// spans point into `scratch` and last until its next use.
Core::Request Core::take_in(uint64_t connection, const wire::FrameHeader& h, std::span<const std::byte> payload,
                            const wire::CodeShape& shape, std::vector<std::byte>& scratch) {
  // The reply is built in place: header, then the parameter and data areas
  // the handler rewrites.
  uint32_t room = h.data_size;
  uint32_t back = h.data_size;
  if (shape.data == wire::DataKind::ReadBuffer) {
    // The conversion to unsigned would turn a negative count into a huge one, so the count must
    // have been checked before.
    room = uint32_t(load<request_block>(payload).byte_count);
    back = room;
  } else if (shape.data == wire::DataKind::WriteBuffer) {
    back = 0;
  }
  const size_t need = sizeof(wire::FrameHeader) + h.param_size + room;
  // The room of a large request goes back at the next small one.
  if (need <= kKeptScratch && scratch.size() > kKeptScratch) std::vector<std::byte>().swap(scratch);
  // The buffer grows but is not cut to each request: the areas are cut from it by size, and old
  // bytes may lie beyond them.
  if (scratch.size() < need) scratch.resize(need);
  std::byte* base = scratch.data() + sizeof(wire::FrameHeader);
  std::memcpy(base, payload.data(), h.param_size);
  if (shape.data != wire::DataKind::ReadBuffer) {
    std::memcpy(base + h.param_size, payload.data() + h.param_size, h.data_size);
  } else {
    // The reserved room may hold bytes of an earlier request; clearing it keeps them out of the
    // reply when a read fills less.
    std::memset(base + h.param_size, 0, room);
  }
  return Request{connection, &h, {base, h.param_size}, {base + h.param_size, room}, back};
}

// The short way for the frequent stream requests. An empty answer means the request was not served
// here and should go through submit. It works in the caller's scratch and leaves connections_ and
// scratch_ alone; the returned frame lies in that scratch and lasts until its next use.
std::optional<std::span<const std::byte>> Core::serve_stream_data(uint64_t connection, const wire::FrameHeader& h,
                                                                  std::span<const std::byte> payload,
                                                                  std::vector<std::byte>& scratch,
                                                                  std::optional<Micros>* next_event) {
  const uint32_t code = h.code_or_status;
  if (code != REQ_PCM_STATUS && code != REQ_PCM_WRITE && code != REQ_PCM_READ && code != REQ_PCM_WAIT) {
    return std::nullopt;
  }
  // A fault is counted as it is used: that needs the core.
  if (faults_armed_) return std::nullopt;
  const auto shape = wire::shape_of(code);
  if (!shape || h.param_size != sizeof(request_block)) return std::nullopt;
  Request r = take_in(connection, h, payload, *shape, scratch);
  StreamRequest sr{connection, code, load<request_block>(r.param), r.data, r.data_back};
  if (!streams_->serve_data(sr)) return std::nullopt;
  // Written only when the request was served, so the caller's value stays as it was on an empty
  // answer.
  if (next_event) *next_event = sr.next_event;
  store(r.param, sr.block);
  r.data_back = sr.data_back;
  r.result = sr.block.result;
  r.status = sr.status;
  log_request(r);
  return frame_of(r);
}

// There is one fault per code: a new one replaces the old with its counters, and times = 0 removes
// it. faults_armed_ must follow each change, because serve_stream_data relies on it to leave
// faulted requests to submit.
void Core::set_fault(uint32_t code, Fault fault) {
  if (fault.times == 0) {
    config_.faults.erase(code);
  } else {
    config_.faults[code] = fault;
  }
  faults_armed_ = !config_.faults.empty();
}

// Finds the fault for this request and counts it. With after = 2 and times = 1, two matching
// requests pass as `after` falls to 0, the third gets the fault and removes it, and the fourth
// passes again. Requests for another stream change no counter.
std::optional<Fault> Core::take_fault(uint32_t code, std::span<const std::byte> param) {
  const auto it = config_.faults.find(code);
  if (it == config_.faults.end()) return std::nullopt;
  Fault& f = it->second;
  if (f.stream >= 0) {
    // Stream requests name their stream in the block's target, the close in
    // its word; the open names a card, so no stream fault matches it.
    const bool names_stream = code != REQ_PCM_OPEN &&
                              ((code >= REQ_PCM_CLOSE && code <= REQ_PCM_HW_REFINE) ||
                               (code >= REQ_PCM_HW_PARAMS && code <= REQ_PCM_START));
    if (!names_stream || param.size() < sizeof(int32_t) || word_of(param) != f.stream) return std::nullopt;
  }
  if (f.after > 0) {
    --f.after;
    return std::nullopt;
  }
  // Copied before the erase below, which would leave `f` dangling. With times = -1 nothing is
  // counted down and the fault stays.
  const Fault applied = f;
  if (f.times > 0 && --f.times == 0) {
    config_.faults.erase(it);
    faults_armed_ = !config_.faults.empty();
  }
  return applied;
}

// Outcome::Reply means the request now holds its answer and submit sends it. Outcome::Park means
// the connection's Parked record has taken over and nothing may be sent yet.
Core::Outcome Core::dispatch(Request& r) {
  switch (r.header->code_or_status) {
    case REQ_GET_VERSION: on_version(r); break;
    case REQ_GET_PCM_INSTANCES: on_pcm_instances(r); break;
    case REQ_GET_PCM_CAPS: on_pcm_caps(r); break;
    case REQ_SET_PCM: on_set_pcm(r); break;
    case REQ_GET_CARD_COUNT: on_card_count(r); break;
    case REQ_GET_CARD_INFO: on_card_info(r); break;
    case REQ_GET_CTL_COUNT: on_ctl_count(r); break;
    case REQ_GET_CTL_LIST: on_ctl_list(r); break;
    case REQ_GET_CTL_INFO: on_ctl_info(r); break;
    case REQ_GET_CTL_VALUE: return on_ctl_value(r);
    case REQ_PUT_CTL_VALUE: return on_ctl_put(r);
    case REQ_MIXER_WAIT: return on_mixer_wait(r);
    case REQ_CLOSE_ALL_PCMS: on_close_all(r); break;
    case REQ_PCM_OPEN: return on_pcm_open(r);
    default: {
      StreamRequest sr = stream_request(r);
      const bool park = streams_->handle(sr);
      // Checked before take_back: the device side has yet to do this request, so the block holds
      // no answer.
      if (sr.to_device) return on_device_request(r, sr);
      take_back(r, sr);
      if (park) {
        Parked p;
        p.code = r.header->code_or_status;
        p.header = *r.header;
        p.param.assign(r.param.begin(), r.param.end());
        p.deadline = sr.deadline;
        // The target here is a stream id, while call_card and on_mixer_wait park with a card
        // number. Code that compares it with a card must look at the code or card_call as well, as
        // lose_card does.
        p.target = sr.block.target;
        connections_.at(r.connection).parked = std::move(p);
        parked_ids_.push_back(r.connection);
        return Outcome::Park;
      }
      break;
    }
  }
  return Outcome::Reply;
}

// Works only on a Request made by take_in, which leaves room for the header just before the
// parameter area. Any status but OK sends the header alone, with both sizes 0, so the client gets
// no rewritten record.
std::span<const std::byte> Core::frame_of(const Request& r) {
  wire::FrameHeader out{wire::kReplyMagic, uint32_t(r.status), 0, 0};
  if (r.status == wire::kStatusOk) {
    out.param_size = uint32_t(r.param.size());
    out.data_size = r.data_back;
  }
  // The areas already sit right after the header's place in the scratch.
  std::byte* frame = r.param.data() - sizeof out;
  std::memcpy(frame, &out, sizeof out);
  return {frame, sizeof out + out.param_size + out.data_size};
}

void Core::reply(const Request& r) { sink_(r.connection, frame_of(r)); }

void Core::reply_status(uint64_t connection, int32_t status) {
  const wire::FrameHeader out{wire::kReplyMagic, uint32_t(status), 0, 0};
  sink_(connection, std::as_bytes(std::span(&out, 1)));
}

void Core::log_request(const Request& r) {
  // Tested before the lock, so requests cost almost nothing here when no log is kept.
  if (!keep_log_ && !log_file_) return;
  std::lock_guard lock(log_mu_);
  const uint32_t code = r.header->code_or_status;
  if (keep_log_) {
    LoggedRequest e;
    e.connection = r.connection;
    e.code = code;
    e.param.assign(r.param.begin(), r.param.end());
    if (is_block(code) && e.param.size() == sizeof(request_block)) {
      // The block as received: its result word is the reply's.
      set_block_result(e.param, 0);
    }
    // The size that came with the request, not the number of bytes sent back.
    e.data_size = r.header->data_size;
    e.result = r.result;
    e.status = r.status;
    log_.push_back(std::move(e));
  }
  if (log_file_) {
    // Stays empty for a parameter area that is neither one word nor a block, so the line then
    // shows the code alone before its data size.
    char params[96] = "";
    if (r.param.size() == 4) {
      std::snprintf(params, sizeof params, " word=%d", word_of(r.param));
    } else if (r.param.size() == sizeof(request_block)) {
      const request_block b = load<request_block>(r.param);
      std::snprintf(params, sizeof params, " target=%d value=%d device=%d byte_count=%d",
                    b.target, b.value, b.device, b.byte_count);
    }
    std::fprintf(log_file_, "code=%u%s data=%u result=%d status=%d\n", code, params,
                 r.header->data_size, r.result, r.status);
  }
}

std::vector<LoggedRequest> Core::log() const {
  // Returns a copy made under the lock, so the caller can read it while requests go on being
  // logged.
  std::lock_guard lock(log_mu_);
  return log_;
}
void Core::clear_log() {
  std::lock_guard lock(log_mu_);
  log_.clear();
}

void Core::sync_recordings() { streams_->sync_recordings(); }

// --- control side --------------------------------------------------------

void Core::on_version(Request& r) {
  // r.result feeds only the log; the client reads the answer from the data area, so count and
  // version requests write it to both.
  r.result = config_.driver_version;
  store(r.data, r.result);
}

void Core::on_card_count(Request& r) {
  r.result = int32_t(cards_.size());
  store(r.data, r.result);
}

const Card* Core::card_at(int32_t card) const {
  // The sign is tested before the cast, as a negative number would become a huge index. A card
  // that is gone is still found here, so its description stays readable.
  return card >= 0 && size_t(card) < cards_.size() ? &cards_[size_t(card)]->card() : nullptr;
}

void Core::on_pcm_instances(Request& r) {
  const Card* c = card_at(word_of(r.param));
  r.result = c ? int32_t(c->pcms.size()) : VELGOR_ENODEV;
  store(r.data, r.result);
}

void Core::on_ctl_count(Request& r) {
  const Card* c = card_at(word_of(r.param));
  r.result = c ? int32_t(c->controls.size()) : VELGOR_ENODEV;
  store(r.data, r.result);
}

// Record requests have no result word: a refusal goes back as a transport
// failure, so that the record the caller passed stays as it was.
void Core::refuse(Request& r, int32_t why) {
  r.result = why;
  r.status = wire::kStatusGenFailure;
}

void Core::on_card_info(Request& r) {
  const int32_t card = word_of(r.param);
  if (!card_at(card)) return refuse(r, VELGOR_ENODEV);
  const Card& c = *card_at(card);
  snd_ctl_card_info info{};
  info.card = card;
  copy_name(info.id, sizeof info.id, c.id);
  copy_name(info.driver, sizeof info.driver, c.driver);
  copy_name(info.name, sizeof info.name, c.name);
  copy_name(info.longname, sizeof info.longname, c.longname);
  copy_name(info.mixername, sizeof info.mixername, c.mixername);
  store(r.data, info);
}

void Core::on_pcm_caps(Request& r) {
  const int32_t card = word_of(r.param);
  if (!card_at(card)) return refuse(r, VELGOR_ENODEV);
  const Card& c = *card_at(card);
  // A client with room for fewer records gets the first ones: room for 2 of 5 instances describes
  // devices 0 and 1. The same holds for the control list.
  const size_t n = std::min(r.data.size() / sizeof(pcm_instance_caps), c.pcms.size());
  for (size_t i = 0; i < n; ++i) {
    pcm_instance_caps caps{};
    caps.card = uint32_t(card);
    caps.device = uint32_t(i);
    copy_name(caps.name, sizeof caps.name, c.pcms[i].name);
    fill_caps(caps.playback, c.pcms[i].playback);
    fill_caps(caps.capture, c.pcms[i].capture);
    store(r.data.subspan(i * sizeof caps), caps);
  }
}

void Core::on_set_pcm(Request& r) {
  // The instance choice has no lasting effect here: streams name their
  // instance when they open.
  r.result = word_of(r.param) >= 0 ? 0 : VELGOR_EINVAL;
}

void Core::on_ctl_list(Request& r) {
  const Card* found = card_at(word_of(r.param));
  if (!found) return refuse(r, VELGOR_ENODEV);
  const Card& c = *found;
  const size_t n = std::min(r.data.size() / sizeof(snd_ctl_elem_id), c.controls.size());
  for (size_t i = 0; i < n; ++i) {
    snd_ctl_elem_id id;
    // Control ids start at 1, because control_of refuses 0: controls[0] is listed as numid 1.
    fill_id(id, uint32_t(i + 1), c.controls[i]);
    store(r.data.subspan(i * sizeof id), id);
  }
}

// Splits the key into card and numid and returns null if either is out of range. *card_out is
// written only on success. A card that is gone still resolves, so handlers that need the device
// test `gone` themselves.
const Control* Core::control_of(uint32_t key, uint32_t* card_out) const {
  const uint32_t card = wire::card_of_key(key);
  const uint32_t numid = wire::numid_of_key(key);
  if (card >= cards_.size()) return nullptr;
  const auto& controls = cards_[card]->card().controls;
  if (numid == 0 || numid > controls.size()) return nullptr;
  *card_out = card;
  return &controls[numid - 1];
}

void Core::on_ctl_info(Request& r) {
  const uint32_t key = uint32_t(word_of(r.param));
  uint32_t card = 0;
  const Control* c = control_of(key, &card);
  if (!c) return refuse(r, VELGOR_EINVAL);
  // Only an enumerated control uses what the client sent, the item whose name it wants. The reply
  // is built in a cleared record.
  snd_ctl_elem_info in = load<snd_ctl_elem_info>(r.data);
  snd_ctl_elem_info info{};
  fill_id(info.id, wire::numid_of_key(key), *c);
  info.type = wire_type(c->type);
  info.access = SND_CTL_ELEM_ACCESS_READ | SND_CTL_ELEM_ACCESS_WRITE;
  info.count = c->count;
  switch (c->type) {
    case ControlType::Boolean:
    case ControlType::Integer:
      info.value.integer.min = int32_t(c->min);
      info.value.integer.max = int32_t(c->max);
      info.value.integer.step = int32_t(c->step);
      break;
    case ControlType::Integer64:
      info.value.integer64.min = c->min;
      info.value.integer64.max = c->max;
      info.value.integer64.step = c->step;
      break;
    case ControlType::Enumerated: {
      // A control with 4 items asked for item 9 answers with item 3. The list must hold at least
      // one item, since items - 1 is unsigned.
      const uint32_t items = uint32_t(c->items.size());
      // As ALSA does: an item past the end names the last one.
      const uint32_t item = std::min(in.value.enumerated.item, items - 1);
      info.value.enumerated.items = items;
      info.value.enumerated.item = item;
      copy_name(info.value.enumerated.name, sizeof info.value.enumerated.name, c->items[item]);
      break;
    }
    case ControlType::Bytes:
    case ControlType::Iec958: break;
  }
  store(r.data, info);
}

Core::Outcome Core::on_ctl_value(Request& r) {
  const uint32_t key = uint32_t(word_of(r.param));
  uint32_t card = 0;
  if (!control_of(key, &card)) return refuse(r, VELGOR_EINVAL), Outcome::Reply;
  if (card_state_[card].gone) return refuse(r, VELGOR_ENODEV), Outcome::Reply;
  // A host card reads the device: a value that moved since is a change.
  const size_t i = wire::numid_of_key(key) - 1;
  // The card reads its device first, perhaps on another thread, and the finish step then fills the
  // reply from the control's stored values. It finds the control again by key, and a positive rc
  // counts as a change before the reply goes out.
  return call_card(
      r, card,
      [i](CardModel& m, std::function<void(CardAnswer)> done) {
        m.refresh_later(i, [done](int32_t rc) { done({rc, nullptr, nullptr}); });
      },
      [this, card, key](Request& answered, CardAnswer& a) {
        if (refused_by_card(answered, card, a.rc)) return;
        if (a.rc > 0) note_change(card);
        fill_value(answered, key);
      });
}

bool Core::refused_by_card(Request& r, uint32_t card, int32_t rc) {
  // Comes first because the check may find the card gone at once; the client then gets
  // VELGOR_ENODEV instead of the raw error.
  check_card(card, rc);
  if (rc >= 0) return false;
  refuse(r, card_state_[card].gone ? VELGOR_ENODEV : rc);
  return true;
}

// The key must already have been accepted by control_of, as the pointer is not tested. The
// control's count and bytes must fit the record, whose limits value_room gives.
void Core::fill_value(Request& r, uint32_t key) {
  uint32_t card = 0;
  const Control* c = control_of(key, &card);
  snd_ctl_elem_value v;
  std::memset(&v, 0, sizeof v);
  snd_ctl_elem_id id;
  fill_id(id, wire::numid_of_key(key), *c);
  std::memcpy(&v.id, &id, sizeof id);  // the record is packed
  switch (c->type) {
    case ControlType::Boolean:
    case ControlType::Integer:
    case ControlType::Enumerated:
      for (uint32_t i = 0; i < c->count; ++i) v.value.integer[i] = int32_t(c->value[i]);
      break;
    case ControlType::Integer64:
      for (uint32_t i = 0; i < c->count; ++i) v.value.integer64[i] = c->value[i];
      break;
    case ControlType::Bytes:
    case ControlType::Iec958:
      std::memcpy(v.value.bytes, c->bytes.data(), c->bytes.size());
      break;
  }
  store(r.data, v);
}

Core::Outcome Core::on_ctl_put(Request& r) {
  const uint32_t key = uint32_t(word_of(r.param));
  uint32_t card = 0;
  const Control* found = control_of(key, &card);
  const auto refused = [&](int32_t why) {
    refuse(r, why);
    return Outcome::Reply;
  };
  if (!found) return refused(VELGOR_EINVAL);
  if (card_state_[card].gone) return refused(VELGOR_ENODEV);
  const Control& c = *found;
  const snd_ctl_elem_value v = load<snd_ctl_elem_value>(r.data);

  // A record that names another control is meant for another control.
  if (v.id.numid != 0 && v.id.numid != wire::numid_of_key(key)) return refused(VELGOR_EINVAL);
  // A record with numid 0 and an empty name names no control, so the key alone decides. A name
  // that fills its whole field has no terminator, hence strnlen.
  if (v.id.name[0] != '\0') {
    const size_t len = strnlen(v.id.name, sizeof v.id.name);
    if (std::string_view(v.id.name, len) != c.name || v.id.index != c.index) return refused(VELGOR_EINVAL);
  }

  // Check every value before the card sees any.
  std::vector<int64_t> values;
  std::vector<uint8_t> bytes;
  switch (c.type) {
    case ControlType::Boolean:
    case ControlType::Integer:
    case ControlType::Enumerated:
    case ControlType::Integer64:
      for (uint32_t i = 0; i < c.count; ++i) {
        const int64_t x = c.type == ControlType::Integer64 ? v.value.integer64[i] : v.value.integer[i];
        // One value out of range or off its step refuses the whole write, so the card never gets
        // half of a multichannel setting.
        if (x < c.min || x > c.max || !c.on_step(x)) return refused(VELGOR_EINVAL);
        values.push_back(x);
      }
      break;
    case ControlType::Bytes:
    case ControlType::Iec958: {
      const auto* src = reinterpret_cast<const uint8_t*>(v.value.bytes);
      bytes.assign(src, src + c.bytes.size());
      break;
    }
  }
  const size_t i = wire::numid_of_key(key) - 1;
  // The checked values move into the call, because the card may write them after this request's
  // areas have been reused.
  return call_card(
      r, card,
      [i, values = std::move(values), bytes = std::move(bytes)](CardModel& m, std::function<void(CardAnswer)> done) {
        m.write_later(i, values, bytes, [done](int32_t rc) { done({rc, nullptr, nullptr}); });
      },
      [this, card](Request& answered, CardAnswer& a) {
        if (refused_by_card(answered, card, a.rc)) return;
        answered.result = 0;
        // Writing back what is there is not a change: the mixer program
        // writes its values back after every change it is told of.
        if (a.rc > 0) note_change(card);
      });
}

Core::Outcome Core::on_pcm_open(Request& r) {
  StreamRequest sr = stream_request(r);
  // Asked before the card opens anything, so a refused open leaves the device alone.
  sr.block.result = streams_->may_open(sr);
  if (sr.block.result < 0) return take_back(r, sr), Outcome::Reply;
  const auto instance = uint32_t(sr.block.device);
  const int32_t direction = sr.block.value;
  return call_card(
      r, uint32_t(sr.block.target),
      [instance, direction](CardModel& m, std::function<void(CardAnswer)> done) {
        m.open_pcm_later(instance, direction,
                         [done](std::unique_ptr<PcmDevice> d, int32_t rc) { done({rc, std::move(d), nullptr}); });
      },
      [this](Request& answered, CardAnswer& a) {
        // Taken anew from the answered request: if the card answered late, that one was rebuilt
        // from a copy and the areas of `r` are no longer valid. If the card failed, its error
        // stands and no stream is opened.
        StreamRequest opening = stream_request(answered);
        const uint32_t card = uint32_t(opening.block.target);
        opening.block.result = a.rc < 0 ? a.rc : streams_->open(opening, std::move(a.device), cards_[card]->device_side());
        take_back(answered, opening);
      });
}

Core::Outcome Core::on_device_request(Request& r, StreamRequest& sr) {
  HostStream& stream = *sr.to_device;
  const uint32_t card = sr.card;
  std::optional<Micros> deadline;
  // The wait is in milliseconds: a value of 1500 sets the deadline 1500000 microseconds from now.
  // Zero or a negative value sets none here, so only the device side or the loss of the card ends
  // the request.
  if (sr.code == REQ_PCM_WAIT && sr.block.value > 0) deadline = now() + Micros{sr.block.value} * 1000;
  // Owns a copy of the data, since the device side may work on it after the request's areas have
  // been reused.
  CarriedRequest carried{sr.code, sr.block, {sr.data.begin(), sr.data.end()}, sr.data_back, sr.status};
  return call_card(
      r, card,
      [&stream, &carried](CardModel&, std::function<void(CardAnswer)> done) {
        // call_card runs this before it returns, while the locals it refers to still exist. The
        // finish step below may run much later and so captures no references to them.
        stream.handle_later(std::move(carried), [done](CarriedRequest answered) {
          done({0, nullptr, std::make_shared<CarriedRequest>(std::move(answered))});
        });
      },
      [this, card](Request& answered, CardAnswer& a) {
        StreamRequest back = stream_request(answered);
        if (a.stream) {
          back.block = a.stream->block;
          back.status = a.stream->status;
          back.data_back = a.stream->data_back;
          // Copies no more than both sides hold: the reply area keeps the size reserved for it,
          // whatever the device side returns.
          std::copy_n(a.stream->data.begin(), std::min(back.data.size(), a.stream->data.size()), back.data.begin());
        } else {
          // The card was lost while the device side had the request.
          back.block.result = VELGOR_ENODEV;
          if (back.code == REQ_PCM_READ) back.data_back = 0;
        }
        take_back(answered, back);
        // Done once the answer is in place, because it may lead to lose_card, which ends other
        // requests.
        check_card(card, back.block.result);
      },
      deadline);
}

Core::Outcome Core::call_card(Request& r, uint32_t card, const CardCall& call, CardFinish finish,
                              std::optional<Micros> deadline) {
  // Starts work on a card and copes with an answer that comes either at once or later. While
  // `call` runs, starting_call_ holds its id, and an answer with that id is kept for use right
  // here. If none came, the request is copied and parked under the id until card_answered finds
  // it. Zero means that no call is starting.
  const uint64_t id = ++last_card_call_;
  starting_call_ = id;
  answered_at_once_.reset();
  call(*cards_[card], [this, id](CardAnswer a) { card_answered(id, std::move(a)); });
  starting_call_ = 0;
  if (answered_at_once_) {
    CardAnswer a = std::move(*answered_at_once_);
    answered_at_once_.reset();
    finish(r, a);
    return Outcome::Reply;
  }
  Parked p;
  p.code = r.header->code_or_status;
  p.header = *r.header;
  p.target = int32_t(card);
  p.card_call = id;
  p.deadline = deadline;
  p.param.assign(r.param.begin(), r.param.end());  // a timeout's reply is built from it
  // The request as it came: its reply is built anew from it.
  const std::byte* in = r.param.data();
  // The two areas are adjacent, so one copy takes both. The length comes from the header, as a
  // read's data area is room for the reply and not something received.
  p.payload.assign(in, in + r.param.size() + r.header->data_size);
  p.finish = std::move(finish);
  connections_.at(r.connection).parked = std::move(p);
  parked_ids_.push_back(r.connection);
  return Outcome::Park;
}

// An answer is matched by call id, not by connection: after a timeout the same connection may
// already wait for something else. An id nobody waits for is dropped.
void Core::card_answered(uint64_t call, CardAnswer answer) {
  if (call == starting_call_) {
    answered_at_once_ = std::move(answer);
    return;
  }
  // The connection may have closed, or the card been lost, meanwhile.
  const auto waiting = std::find_if(parked_ids_.begin(), parked_ids_.end(), [&](uint64_t id) {
    const auto& p = connections_.at(id).parked;
    return p && p->card_call == call;
  });
  if (waiting == parked_ids_.end()) return;
  const uint64_t connection = *waiting;
  auto& conn = connections_.at(connection);
  // Unparked before the finish step, which may count a change or lose the card; both walk the
  // parked requests and must not meet this one again.
  Parked p = std::move(*conn.parked);
  conn.parked.reset();
  std::erase(parked_ids_, connection);
  // A scratch of its own: an answer may come while another request's reply
  // is being built (a card lost in the middle of it).
  std::vector<std::byte> scratch;
  Request r = take_in(connection, p.header, p.payload, *wire::shape_of(p.code), scratch);
  p.finish(r, answer);
  log_request(r);
  reply(r);
}

void Core::note_change(uint32_t card) {
  // Counted before the waits are ended, because finish_mixer_waits works out each answer from the
  // new count.
  ++card_state_[card].changes;
  streams_->mixer_changed(card);
  finish_mixer_waits(card);
}

void Core::lose_card(uint32_t card, const std::string& why) {
  if (card_state_[card].gone) return;
  // Set before any request ends: handlers running below then answer VELGOR_ENODEV, and check_card
  // and a second lose_card return at once.
  card_state_[card].gone = true;
  std::fprintf(stderr, "velgor-driver: card %u (%s) is gone: %s; its waits and streams end, other cards go on\n",
               card, cards_[card]->card().source.c_str(), why.c_str());
  // Works on a copy, as ending a request erases its id from the list.
  const auto ids = parked_ids_;
  for (const uint64_t id : ids) {
    const auto& p = connections_.at(id).parked;
    if (!p || uint32_t(p->target) != card) continue;
    // A call still inside its plugin gets no answer: its request ends as
    // one on a card that is gone.
    if (p->card_call) card_answered(p->card_call, CardAnswer{});
    else if (p->code == REQ_MIXER_WAIT) finish_parked(id, VELGOR_ENODEV);
  }
  // Stream waits on its device end with the device's own error.
  tick();
}

void Core::watch_cards(Micros t) {
  if (!watching_cards_ || t < next_look_) return;
  // Each card says when it next wants a look: the soonest is the next one.
  Micros again = std::numeric_limits<Micros>::max();
  const auto look_again = [&](const CardModel& m) {
    // Each card's answer is brought to microseconds before comparing: with cards asking for 500 ms
    // and 2 s, `again` ends at 500000.
    again = std::min<Micros>(again, std::chrono::duration_cast<std::chrono::microseconds>(m.look_again_in()).count());
  };
  for (size_t i = 0; i < cards_.size(); ++i) {
    CardModel& m = *cards_[i];
    if (!m.on_watch()) continue;
    const auto card = uint32_t(i);
    if (!card_state_[i].gone) {
      if (const auto why = m.look()) lose_card(card, *why);
      look_again(m);
      continue;
    }
    look_again(m);
    if (!m.come_back()) continue;
    // Cleared before attach_card, whose events must find a card in service. The raised change
    // count makes the next mixer wait of a client that knew the card return at once.
    card_state_[i].gone = false;
    ++card_state_[i].generation;
    ++card_state_[i].changes;  // its controls may hold other values now
    std::fprintf(stderr, "velgor-driver: card %u (%s) is back: served again to programs that start now\n", card,
                 m.card().source.c_str());
    attach_card(card);
  }
  // A card asking to be looked at in 1 ms waits 10 ms all the same, which keeps the loop from
  // spinning on an impatient card.
  next_look_ = t + std::max(again, kSoonestLook);
}

// An error alone does not condemn a card: only codes that fails_as_gone accepts make it ask, and
// the card then says whether it is gone. That answer may come later, so lose_card tests `gone`
// again.
void Core::check_card(uint32_t card, int32_t rc) {
  if (card_state_[card].gone || !fails_as_gone(rc)) return;
  cards_[card]->check_gone_later([this, card](std::optional<std::string> why) {
    if (why) lose_card(card, *why);
  });
}

Core::Outcome Core::on_mixer_wait(Request& r) {
  const request_block b = load<request_block>(r.param);
  const int32_t card = b.target;
  const int32_t timeout_ms = b.value;
  // The answer goes to three places: r.result for the log, the block's result word and the data
  // word the client passed.
  const auto answer = [&](int32_t v) {
    r.result = v;
    set_block_result(r.param, v);
    store(r.data, v);
    return Outcome::Reply;
  };
  if (card < 0 || size_t(card) >= cards_.size() || card_state_[size_t(card)].gone) return answer(VELGOR_ENODEV);
  Client& cl = client_of(r.connection);
  const uint64_t changes = card_state_[size_t(card)].changes;
  uint64_t& seen = cl.seen[size_t(card)];
  // Changes missed between two waits are reported at once, whatever the timeout: with 7 changes on
  // the card and 4 seen, the answer is 3 and the client stands at 7. The count belongs to the
  // process, so its connections share it.
  if (seen != changes) {
    const uint64_t news = changes - seen;
    seen = changes;
    return answer(change_count(news));
  }
  // As poll() takes it: 0 looks and returns, a negative timeout waits
  // until a change comes.
  if (timeout_ms == 0) return answer(VELGOR_ETIMEDOUT);
  Parked p;
  p.code = REQ_MIXER_WAIT;
  p.header = *r.header;
  p.param.assign(r.param.begin(), r.param.end());
  // A timeout of 250 gives a deadline 250000 microseconds away; a negative one leaves it empty,
  // and tick then never times the wait out.
  if (timeout_ms > 0) p.deadline = now() + Micros{timeout_ms} * 1000;
  p.target = card;
  connections_.at(r.connection).parked = std::move(p);
  parked_ids_.push_back(r.connection);
  return Outcome::Park;
}

void Core::finish_mixer_waits(uint32_t card) {
  // Copy: finishing erases from the list.
  const auto ids = parked_ids_;
  for (const uint64_t id : ids) {
    auto& conn = connections_.at(id);
    if (!conn.parked || conn.parked->code != REQ_MIXER_WAIT || uint32_t(conn.parked->target) != card) {
      continue;
    }
    // Brought up to date with the answer; otherwise the client's next wait would report the same
    // changes again.
    uint64_t& seen = clients_[conn.client].seen[card];
    const uint64_t news = card_state_[card].changes - seen;
    seen = card_state_[card].changes;
    finish_parked(id, change_count(news));
  }
}

// Ends a parked request with a bare result. It may only be used for requests whose parameter is a
// block: the frame has room for one, and set_block_result loads one. The frame is local, so a
// reply being built in scratch_ is not disturbed.
void Core::finish_parked(uint64_t connection, int32_t result) {
  auto& conn = connections_.at(connection);
  Parked p = std::move(*conn.parked);
  conn.parked.reset();
  std::erase(parked_ids_, connection);

  // Small replies: the block and, for the mixer wait, its out word.
  std::byte frame[sizeof(wire::FrameHeader) + sizeof(request_block) + 4];
  const uint32_t data = p.code == REQ_MIXER_WAIT ? 4 : 0;
  const wire::FrameHeader out{wire::kReplyMagic, wire::kStatusOk, uint32_t(p.param.size()), data};
  std::memcpy(frame, &out, sizeof out);
  set_block_result(p.param, result);
  std::memcpy(frame + sizeof out, p.param.data(), p.param.size());
  if (data) std::memcpy(frame + sizeof out + p.param.size(), &result, 4);

  if (keep_log_ || log_file_) {
    // Made for the log only. Its parameter area has no room for a header in front, so it must not
    // go through frame_of.
    Request r{connection, &p.header, p.param, {}, data};
    r.result = result;
    log_request(r);
  }
  sink_(connection, {frame, sizeof out + p.param.size() + data});
}

void Core::on_close_all(Request& r) {
  // Only the calling process's streams: other processes' streams are not
  // its to close.
  streams_->close_client(connections_.at(r.connection).client);
  // The waits that tick ends are answered from buffers of their own, so this request's areas stay
  // intact for its reply.
  r.result = 0;
  // Stream waits of that process on other connections end now.
  tick();
}

void Core::tick() {
  // Read once, so cards, streams and deadlines are all judged by the same moment. Streams are
  // moved on before the waits are examined, which lets a wait see what has just drained.
  const Micros t = now();
  watch_cards(t);
  streams_->advance_to(t);
  const auto ids = parked_ids_;
  for (const uint64_t id : ids) {
    // Looked up again for each id, as ending one request may have changed the others since the
    // copy was made.
    const auto it = connections_.find(id);
    if (it == connections_.end() || !it->second.parked) continue;
    Parked& p = *it->second.parked;
    if (p.code == REQ_PCM_WAIT && !p.card_call) {
      // Asked before the deadline is tested, so a wait that is both ready and out of time gets its
      // result. Waits handed to the device side are left to their card call.
      if (const auto done = streams_->wait_result(p.target, t)) {
        finish_parked(id, *done);
        continue;
      }
    }
    // If a card call is still running for this request, its late answer finds nobody waiting and
    // is dropped.
    if (p.deadline && *p.deadline <= t) finish_parked(id, VELGOR_ETIMEDOUT);
  }
  // Once a second is enough here, as a process is kept for 60 seconds after its last connection
  // closes.
  if (t - last_prune_ >= 1'000'000) {
    last_prune_ = t;
    forget_idle_clients(kClientIdle);
  }
}

// The soonest of the next stream event, the next look at the cards and the parked deadlines; empty
// when nothing depends on time. Forgetting idle clients is left out, so it happens at whichever
// tick comes next.
std::optional<Micros> Core::next_deadline() const {
  std::optional<Micros> next = streams_->next_event();
  if (watching_cards_ && (!next || next_look_ < *next)) next = next_look_;
  for (const uint64_t id : parked_ids_) {
    const auto& p = connections_.at(id).parked;
    if (p && p->deadline && (!next || *p->deadline < *next)) next = p->deadline;
  }
  return next;
}

}  // namespace velgor::driver
