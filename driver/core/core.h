// The driver core: cards, their controls and streams, and the requests that
// reach them. Its owner (the service's event loops, or InProcessHost) calls
// it under one lock of its own, from one thread at a time; serve_stream_data
// alone runs beside those calls without that lock.
//
// A request either is answered at once or parks: a wait until a change,
// room in a buffer, or its deadline; a request on a host card until the
// card's own thread has made its call into the plugin. Replies leave
// through the sink, so that a change made by one connection can finish the
// waits parked on others, and a card's answer the request that waited for
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "channel/wire.h"
#include "core/card_model.h"
#include "core/config.h"
#include "core/host.h"
#include "core/output.h"
#include "core/watch.h"

namespace velgor::driver {

class Streams;
struct StreamRequest;
struct CarriedRequest;

// Microseconds on the core's clock.
using Micros = int64_t;

class Core {
 public:
  // `reply(connection, frame)`: one reply frame (header and payload) for that
  // connection. Called from inside submit() and tick().
  using ReplySink = std::function<void(uint64_t connection, std::span<const std::byte> frame)>;

  Core(Config config, ReplySink sink);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // `client` names the peer process: waits report changes made since that
  // process last looked, across its short-lived connections.
  uint64_t open_connection(uint64_t client);
  // Closes the streams opened through it and drops a parked request.
  void close_connection(uint64_t connection);
  int open_connections() const { return int(connections_.size()); }

  // One request whose header passed wire::check_request; payload is its
  // parameter area followed by its data area. Answers through the sink now
  // or later (parked).
  void submit(uint64_t connection, const wire::FrameHeader& h, std::span<const std::byte> payload);
  bool parked(uint64_t connection) const;
  // A stream's data request (status, write, read, a wait that need not
  // park) answered under that stream's lock alone, for the service's
  // workers, which call it without the owner's lock and never for a
  // connection whose request is parked. The reply frame is built in
  // `scratch` and handed back, not sent; nothing when the request needs the
  // core (a fault to count, a host device, a wait that parks): submit() it.
  // `next_event`, when given: when the stream next needs tick() on the real clock.
  std::optional<std::span<const std::byte>> serve_stream_data(uint64_t connection, const wire::FrameHeader& h,
                                                              std::span<const std::byte> payload,
                                                              std::vector<std::byte>& scratch,
                                                              std::optional<Micros>* next_event = nullptr);
  // Whether streams opened through the connection are open.
  bool holds_streams(uint64_t connection) const;

  // Finishes what became due on the clock: drained buffers, expired waits.
  void tick();
  // `wake` is called, from any thread, once cards have answers for the
  // core: its owner then calls take_answers() under its lock, soon.
  void set_waker(std::function<void()> wake);
  // `run(answer)` runs an answer of a host stream's request at once, on the
  // card's thread that has it, under the owner's lock: the reply then goes
  // out without a trip through the owner's thread. Without one such answers
  // wait for take_answers() like the others.
  void set_answer_runner(std::function<void(const std::function<void()>&)> run);
  // Finishes the requests (and whatever else) the cards' answers are for.
  void take_answers();
  // The next moment tick() has work, or nothing.
  std::optional<Micros> next_deadline() const;
  Micros now() const;
  // Manual clock only.
  void advance(Micros by);

  // Replaces the fault of `code`; a fault for no request (times 0) removes it.
  void set_fault(uint32_t code, Fault fault);
  // Keeps every request in memory (InProcessHost); off in the service.
  void keep_log(bool on) { keep_log_ = on; }
  std::vector<LoggedRequest> log() const;
  void clear_log();
  // Recordings are written in large pieces; this writes out what is held.
  void sync_recordings();

  const Config& config() const { return config_; }
  // The event loop that watches the devices of host cards; without one
  // (in-process tests) such cards learn of outside changes only when asked.
  void attach_devices(DescriptorWatch& watch);
  // Where playback streams also go (the host's sound system), when set.
  void set_output_factory(OutputFactory factory) { output_factory_ = std::move(factory); }

  // Forgets clients that have had no connection for `idle` microseconds.
  void forget_idle_clients(Micros idle);
  size_t known_clients() const { return clients_.size(); }

  size_t card_count() const { return cards_.size(); }
  CardModel& model(size_t card) const { return *cards_[card]; }
  // The device of a host card went away: said once, and no request reaches
  // it. Read without the core's lock too (a stream worker's ring writes).
  bool card_gone(size_t card) const { return card_state_[card].gone; }
  // Times the card came back after it was lost: a stream opened before is
  // on a device that is gone for good.
  uint64_t card_generation(size_t card) const { return card_state_[card].generation; }

 private:
  struct CardState {
    uint64_t changes = 0;  // control changes so far
    std::atomic<bool> gone = false;
    std::atomic<uint64_t> generation = 0;
  };
  struct Client {
    std::vector<uint64_t> seen;  // per card: changes the client has been told of
    int connections = 0;
    Micros last_seen = 0;
  };
  struct Request;
  // What a card's call gave: its result (a lost card's: no device), for an
  // open the stream's device, and for a host stream's request its answer.
  struct CardAnswer {
    int32_t rc = -ENODEV;
    std::unique_ptr<PcmDevice> device;
    std::shared_ptr<CarriedRequest> stream;
  };
  // Starts one call on the card; its answer goes to the function it is given.
  using CardCall = std::function<void(CardModel&, std::function<void(CardAnswer)>)>;
  // Builds the reply from the answer, under the core's lock.
  using CardFinish = std::function<void(Request&, CardAnswer&)>;
  struct Parked {
    uint32_t code = 0;
    wire::FrameHeader header{};
    std::vector<std::byte> param;
    std::optional<Micros> deadline;
    int32_t target = 0;  // card (mixer wait, card call) or stream id (stream wait)
    // A request waiting for its card's call: the request as it came, and
    // what turns the answer into its reply.
    uint64_t card_call = 0;
    std::vector<std::byte> payload;
    CardFinish finish;
  };
  struct Connection {
    uint64_t client = 0;
    std::optional<Parked> parked;
  };

  // One request's working state while it is answered.
  struct Request {
    uint64_t connection;
    const wire::FrameHeader* header;
    std::span<std::byte> param;  // mutable copy of the parameter area
    std::span<std::byte> data;   // mutable copy of the data area (or the read buffer)
    uint32_t data_back;          // bytes of `data` that go back in the reply
    int32_t result = 0;          // for the log
    int32_t status = wire::kStatusOk;
  };

  enum class Outcome { Reply, Park };

  // Answers from the cards' threads, kept for the core's side. Shared with
  // those threads, which may outlive the core.
  struct Mailbox {
    std::mutex mu;
    std::vector<std::function<void()>> answers;
    std::function<void()> wake;
    std::function<void(const std::function<void()>&)> run;  // a stream answer at once
    void post(std::function<void()> answer);
  };

  // Copies the request into `scratch`, where its reply is built.
  static Request take_in(uint64_t connection, const wire::FrameHeader& h, std::span<const std::byte> payload,
                         const wire::CodeShape& shape, std::vector<std::byte>& scratch);
  Outcome dispatch(Request& r);
  // The reply frame of a request answered now, in its scratch.
  static std::span<const std::byte> frame_of(const Request& r);
  void reply(const Request& r);
  void reply_status(uint64_t connection, int32_t status);
  void log_request(const Request& r);

  // Control side.
  void on_version(Request& r);
  void on_pcm_instances(Request& r);
  void on_pcm_caps(Request& r);
  void on_set_pcm(Request& r);
  void on_card_count(Request& r);
  void on_card_info(Request& r);
  void on_ctl_count(Request& r);
  void on_ctl_list(Request& r);
  void on_ctl_info(Request& r);
  Outcome on_ctl_value(Request& r);
  // A control call that failed refuses the request: as no device once the
  // card is found gone.
  bool refused_by_card(Request& r, uint32_t card, int32_t rc);
  // The value record of control `key`, as last read.
  void fill_value(Request& r, uint32_t key);
  Outcome on_ctl_put(Request& r);
  Outcome on_pcm_open(Request& r);
  // A request on a host card's stream, handed to its device side.
  Outcome on_device_request(Request& r, StreamRequest& sr);
  Outcome on_mixer_wait(Request& r);
  void on_close_all(Request& r);

  // The fault that applies to this request, counted as used, or nothing.
  std::optional<Fault> take_fault(uint32_t code, std::span<const std::byte> param);

  const Card* card_at(int32_t card) const;
  // A record request refused: no result word to carry it, so the
  // transport fails and the caller's record stays as it was.
  static void refuse(Request& r, int32_t why);
  Client& client_of(uint64_t connection);
  const Control* control_of(uint32_t key, uint32_t* card_out) const;
  void note_change(uint32_t card);
  void lose_card(uint32_t card, const std::string& why);
  // Host cards: whether each is still there, and whether a lost one is back.
  void watch_cards(Micros now);
  void attach_card(uint32_t card);
  // A request on a host card failed with `rc`: when that is how a device
  // that went away fails, the card looks whether it did, and is lost if so.
  // Its control device may tell late or never (a sound server's plugin).
  void check_card(uint32_t card, int32_t rc);
  void finish_mixer_waits(uint32_t card);
  void finish_parked(uint64_t connection, int32_t result);

  // The one way a request reaches a card's device: `call` starts on the
  // card; an answer given at once finishes the request now, else it parks
  // until the answer comes (card_answered), the card is lost, or the
  // `deadline` (a stream wait's timeout).
  Outcome call_card(Request& r, uint32_t card, const CardCall& call, CardFinish finish,
                    std::optional<Micros> deadline = std::nullopt);
  void card_answered(uint64_t call, CardAnswer answer);

  Config config_;
  ReplySink sink_;
  std::vector<std::shared_ptr<CardModel>> cards_;
  std::vector<CardState> card_state_;
  std::unordered_map<uint64_t, Connection> connections_;
  std::unordered_map<uint64_t, Client> clients_;
  std::vector<uint64_t> parked_ids_;  // connections with a parked request
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  uint64_t last_card_call_ = 0;
  // The call being started, and its answer should it come at once.
  uint64_t starting_call_ = 0;
  std::optional<CardAnswer> answered_at_once_;
  Micros last_prune_ = 0;
  bool watching_cards_ = false;  // some card is a host card
  Micros next_look_ = 0;
  uint64_t next_connection_ = 1;
  Micros manual_now_ = 0;
  bool keep_log_ = false;
  // Whether a fault is set: serve_stream_data leaves requests to submit().
  std::atomic<bool> faults_armed_{false};
  // Covers the log alone; taken last, after any other lock.
  mutable std::mutex log_mu_;
  std::vector<LoggedRequest> log_;
  std::FILE* log_file_ = nullptr;
  std::vector<std::byte> scratch_;  // reply frames are built here
  OutputFactory output_factory_;
  DescriptorWatch* watch_ = nullptr;
  std::unique_ptr<Streams> streams_;
  friend class Streams;
};

}  // namespace velgor::driver
