// Driver streams through InProcessHost on the manual clock: refinement,
// states, the buffer, waits, status, ownership and what reaches the outputs.

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <fstream>
#include <future>
#include <limits>
#include <string>

#include "core/core.h"
#include "core/host.h"
#include "core/wav.h"
#include "frames.h"
#include "params.h"

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using test::block;
using test::frame;
using test::Reply;
using namespace test::params;

// The numbers in this card are what the tests below are worked out from. "Fixed" playback takes
// 48000 Hz and at most 2 channels in a 65536-byte buffer, and names no formats or substream count,
// so those tests see the parser's defaults. "Wide" names its own. Moving or adding a control
// shifts the numbers in Id.
Card stream_card(const char* driver = "Generic") {
  return parse_card_json(std::string(R"({"driver": ")") + driver + R"(", "name": "Streams", "controls": [
      {"name": "Master Playback Switch", "type": "boolean", "count": 2, "value": [1, 1]},
      {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 100, "value": [100, 100]},
      {"name": "PCM Playback Switch", "type": "boolean", "count": 1, "value": [1]},
      {"name": "PCM Playback Volume", "type": "integer", "count": 2, "min": 16, "max": 63, "value": [63, 63]},
      {"name": "EMU10K1 PCM Send Volume", "index": 1, "type": "integer", "count": 12, "min": 0, "max": 255,
       "value": [255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0]}],
    "pcms": [
      {"name": "Fixed", "playback": {"max_channels": 2, "rates": [48000], "buffer_bytes_max": 65536,
                                     "periods_max": 1024},
                        "capture": {"max_channels": 2, "rates": [48000]}},
      {"name": "Wide", "playback": {"max_channels": 6, "min_channels": 2, "rates": {"min": 8000, "max": 96000},
                                    "formats": [2, 10], "buffer_bytes_max": 262144, "substreams": 2}}]
  })", "streams.json");
}

// These follow the order of the controls in stream_card(), counted from 1, and put() sends them as
// the element number. kSend1 is therefore 5, the fifth control listed.
enum Id : int32_t { kMasterSw = 1, kMasterVol, kPcmSw, kPcmVol, kSend1 };

// Builds a request whose fixed part is the bare block, with optional bytes after it. Requests that
// carry a record or a word after the block go through frame() directly.
std::vector<std::byte> bframe(uint32_t code, const request_block& b, const void* data = nullptr,
                              uint32_t size = 0) {
  return frame(code, &b, sizeof b, data, size);
}

// mkdtemp writes the chosen name over the X's, so the template has to be a writable array and not
// a string literal.
std::string make_temp_dir() {
  char tmpl[] = "/tmp/velgor-streams-XXXXXX";
  return std::string(::mkdtemp(tmpl));
}

class StreamTest : public ::testing::Test {
 protected:
  // dir_ has its initializer run before this body, so the directory exists by the time the host is
  // told to record into it. Derived fixtures pick another clock or a capture source through the
  // arguments.
  explicit StreamTest(ClockMode clock = ClockMode::Manual, std::string capture = {}) {
    Config c;
    c.cards.push_back(stream_card());
    c.clock = clock;
    c.record_dir = dir_;
    c.capture_file = std::move(capture);
    host = std::make_unique<InProcessHost>(std::move(c));
    conn = host->connect();
  }
  // The host goes first so that it no longer holds recordings in dir_ when the directory is
  // deleted.
  ~StreamTest() override {
    host.reset();
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

  // A connection of 0 stands for the fixture's own conn. A reply that does not parse fails the
  // test here, yet an empty Reply is returned so the caller can carry on.
  Reply call(const std::vector<std::byte>& f, uint64_t c = 0) {
    auto r = test::parse_reply(host->exchange(c ? c : conn, f));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Reply{});
  }
  // Gives either the new stream's id or the error result in one number. Errors are negative, so
  // callers test for an id with a check for more than 0.
  int32_t open(int32_t direction, int32_t instance = 0, uint64_t c = 0) {
    const Reply r = call(frame(REQ_PCM_OPEN, block(0, direction, instance), int32_t{0}), c);
    return r.result() == 0 ? r.word() : r.result();
  }
  int32_t simple(uint32_t code, int32_t id, uint64_t c = 0) {
    return call(bframe(code, block(id)), c).result();
  }
  // On success p is overwritten with the record the driver sent back, so a refined record can be
  // fed into the next call. On failure p stays as the caller sent it.
  int32_t hw(int32_t id, snd_pcm_hw_params& p, uint32_t code = REQ_PCM_HW_PARAMS) {
    const Reply r = call(frame(code, block(id), p));
    if (r.result() == 0) p = r.record<snd_pcm_hw_params>();
    return r.result();
  }
  // A start threshold of 1 lets the first accepted frame start the stream, which is why few tests
  // send REQ_PCM_START. With stop equal to the buffer size, a playback stream stops once the whole
  // buffer is free.
  int32_t sw(int32_t id, uint32_t avail_min, uint32_t stop) {
    snd_pcm_sw_params s{};
    s.avail_min = avail_min;
    s.start_threshold = 1;
    s.stop_threshold = stop;
    return call(frame(REQ_PCM_SW_PARAMS, block(id), s)).result();
  }
  // Takes samples, not frames: a stereo frame is 2 samples or 4 bytes, so ramp(1000 * 2) is 1000
  // frames. The byte count goes both into the block and into the data size. The result is the
  // bytes accepted or an error.
  int32_t write(int32_t id, const std::vector<int16_t>& samples) {
    const auto bytes = uint32_t(samples.size() * 2);
    return call(bframe(REQ_PCM_WRITE, block(id, 0, 0, int32_t(bytes)), samples.data(), bytes)).result();
  }
  // The request's own result is not checked. When the driver refuses the stream, the record read
  // here holds no real status, as the ownership test shows with a state of 0.
  snd_pcm_status status(int32_t id) {
    return call(frame(REQ_PCM_STATUS, block(id), snd_pcm_status{})).record<snd_pcm_status>();
  }
  // A stereo 48 kHz playback stream of 4 periods of 480 frames, prepared.
  int32_t ready_stream(uint32_t period = 480, uint32_t periods = 4) {
    // The order matters: prepare is refused until the hardware parameters are set. The default
    // buffer is 4 x 480 = 1920 frames, or 40 ms at 48 kHz, and many numbers in the tests rest on
    // it.
    const int32_t id = open(0);
    auto p = chosen(2, 48000, period, periods);
    EXPECT_EQ(hw(id, p), 0);
    EXPECT_EQ(sw(id, period, period * periods), 0);
    EXPECT_EQ(simple(REQ_PCM_PREPARE, id), 0);
    return id;
  }
  // Fills the values from index 0 and leaves the rest zero. Control requests report their outcome
  // in the frame's status, not in a result field.
  void put(int32_t numid, std::vector<int32_t> values) {
    snd_ctl_elem_value v{};
    for (size_t i = 0; i < values.size(); ++i) v.value.integer[i] = values[i];
    EXPECT_EQ(call(frame(REQ_PUT_CTL_VALUE, numid, v)).status(), 0);
  }

  // A close carries just the stream id, with no block, so its outcome is the frame's status:
  // kStatusOk or kStatusGenFailure, and no error number.
  int32_t close(int32_t id, uint64_t c = 0) {
    return call(frame(REQ_PCM_CLOSE, &id, 4, nullptr, 0), c).status();
  }

  std::string dir_ = make_temp_dir();
  std::unique_ptr<InProcessHost> host;
  uint64_t conn = 0;
};

// The default start gives -9999, -9998 and so on, reaching 0 at index 9999. The shorter ramps used
// here thus hold no zero, and silence cannot be mistaken for the data. The wrap at 20000 keeps the
// values within -9999 to 10000, inside 16 bits.
std::vector<int16_t> ramp(size_t samples, int16_t start = 1) {
  std::vector<int16_t> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = int16_t(start + int(i % 20000) - 10000);
  return v;
}

TEST_F(StreamTest, RefineNarrowsToTheDeviceAndKeepsTheRulesBetweenParameters) {
  const int32_t id = open(0);
  auto p = any_params();
  // From a record that allows everything, the reply must hold just what "Fixed" can do. Frame bits
  // run from 16 x 1 channel to 16 x 2 channels, so their range is 16 to 32.
  ASSERT_EQ(hw(id, p, REQ_PCM_HW_REFINE), 0);
  EXPECT_EQ(p.masks[SND_PCM_HW_PARAM_FORMAT].bits[0], 1u << 2);
  EXPECT_EQ(p.masks[SND_PCM_HW_PARAM_FORMAT].bits[1], 0u);
  EXPECT_EQ(p.masks[SND_PCM_HW_PARAM_ACCESS].bits[0], 1u << SND_PCM_ACCESS_RW_INTERLEAVED);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_CHANNELS).min, 1u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_CHANNELS).max, 2u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_RATE).min, 48000u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_RATE).max, 48000u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_SAMPLE_BITS).min, 16u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_FRAME_BITS).min, 16u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_FRAME_BITS).max, 32u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_BUFFER_BYTES).max, 65536u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_BUFFER_SIZE).max, 32768u);  // 65536 bytes of mono frames
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_PERIODS).max, 1024u);
  EXPECT_NE(p.cmask, 0u);

  // Narrowing one parameter narrows those tied to it.
  auto q = any_params();
  set(q, SND_PCM_HW_PARAM_CHANNELS, 2);
  set(q, SND_PCM_HW_PARAM_PERIOD_SIZE, 768);
  ASSERT_EQ(hw(id, q, REQ_PCM_HW_REFINE), 0);
  // Two channels of 16 bits make a 4-byte frame, so 768 frames are 3072 bytes, and 768 / 48000 s
  // is 16000 us. Both ends of each interval must meet at those values.
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_FRAME_BITS).min, 32u);
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_PERIOD_BYTES).min, 3072u);
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_PERIOD_BYTES).max, 3072u);
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_PERIOD_TIME).min, 16000u);
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_PERIOD_TIME).max, 16000u);
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_PERIODS).max, 21u);  // 65536 / 3072
}

// Each case breaks a single limit in an otherwise open record, so the refusal can be put down to
// that value.
TEST_F(StreamTest, ImpossibleRecordsAreRefusedAndLeftAlone) {
  const int32_t id = open(0);
  struct Case {
    const char* what;
    int var;
    uint32_t value;
  };
  // The -3 travels as an unsigned 4294967293 and must be refused as too large. 65540 is 4 over the
  // buffer limit but still a whole number of stereo frames, so size alone rules it out.
  for (const Case c : {Case{"6 channels", SND_PCM_HW_PARAM_CHANNELS, 6}, Case{"44100 Hz", SND_PCM_HW_PARAM_RATE, 44100},
                       Case{"8-bit samples", SND_PCM_HW_PARAM_SAMPLE_BITS, 8},
                       Case{"no periods", SND_PCM_HW_PARAM_PERIODS, 0},
                       Case{"negative periods", SND_PCM_HW_PARAM_PERIODS, uint32_t(-3)},
                       Case{"buffer too big", SND_PCM_HW_PARAM_BUFFER_BYTES, 65540}}) {
    auto p = any_params();
    set(p, c.var, c.value);
    // The raw reply is compared byte for byte with this copy. hw() would not do, since it drops
    // the record of a failed request.
    const auto before = p;
    const Reply r = call(frame(REQ_PCM_HW_REFINE, block(id), p));
    EXPECT_EQ(r.result(), VELGOR_EINVAL) << c.what;
    EXPECT_EQ(std::memcmp(r.data.data(), &before, sizeof before), 0) << c.what;
  }
  auto f = any_params();
  set_mask(f, SND_PCM_HW_PARAM_FORMAT, 10);  // 32-bit: not on this instance
  EXPECT_EQ(hw(id, f, REQ_PCM_HW_REFINE), VELGOR_EINVAL);
  auto g = chosen(2, 48000, 480, 4);
  set(g, SND_PCM_HW_PARAM_FRAME_BITS, 16);  // contradicts 2 x 16 bits
  EXPECT_EQ(hw(id, g), VELGOR_EINVAL);
  // The refused REQ_PCM_HW_PARAMS must not have moved the stream on to SETUP.
  EXPECT_EQ(status(id).state, SND_PCM_STATE_OPEN);
}

TEST_F(StreamTest, TheWorkedExampleIsAccepted) {
  Config c;
  c.cards.push_back(parse_card_json(R"({"driver": "G", "controls": [], "pcms": [{"name": "P",
      "playback": {"max_channels": 2, "rates": {"min": 8000, "max": 48000}, "buffer_bytes_max": 65536,
                   "periods_max": 1024}}]})", "x.json"));
  c.clock = ClockMode::Manual;
  // Replacing the host ends the fixture's first one, so conn has to be taken again before any
  // stream is opened. This card has no record_dir.
  host = std::make_unique<InProcessHost>(std::move(c));
  conn = host->connect();
  const int32_t id = open(0);
  auto p = any_params();
  ASSERT_EQ(hw(id, p, REQ_PCM_HW_REFINE), 0);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_BUFFER_BYTES).max, 65536u);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_PERIODS).max, 1024u);
  set_mask(p, SND_PCM_HW_PARAM_ACCESS, 3);
  set_mask(p, SND_PCM_HW_PARAM_FORMAT, 2);
  set(p, SND_PCM_HW_PARAM_CHANNELS, 2);
  set(p, SND_PCM_HW_PARAM_SAMPLE_BITS, 16);
  set(p, SND_PCM_HW_PARAM_FRAME_BITS, 32);
  set(p, SND_PCM_HW_PARAM_RATE, 44100);
  // p still holds the first refinement's answer, now narrowed by the choices above, so this checks
  // that a driver reply can be sent back as a request.
  ASSERT_EQ(hw(id, p, REQ_PCM_HW_REFINE), 0);
  EXPECT_EQ(iv(p, SND_PCM_HW_PARAM_BUFFER_BYTES).max, 65536u);
  // A period of 704 stereo frames is 2816 bytes, and 65536 / 2816 is 23.3, so 23 such periods fit.
  // The request below uses 18 of them: 18 x 704 = 12672 frames, or 50688 bytes.
  EXPECT_GE(iv(p, SND_PCM_HW_PARAM_PERIODS).max, 23u);
  auto q = chosen(2, 44100, 704, 18);
  ASSERT_EQ(hw(id, q), 0);
  EXPECT_EQ(iv(q, SND_PCM_HW_PARAM_BUFFER_SIZE).min, 12672u);
  EXPECT_EQ(sw(id, 704, 12672), 0);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_SETUP);
  EXPECT_EQ(simple(REQ_PCM_PREPARE, id), 0);
  // Nothing has been written yet, so the whole buffer counts as free.
  EXPECT_EQ(status(id).avail, 12672u);
}

TEST_F(StreamTest, StatesFollowTheRequestsAndTheClock) {
  const int32_t id = open(0);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_OPEN);
  // VELGOR_EBADFD means the stream is there but in the wrong state. An id that names no stream of
  // the caller answers VELGOR_EBADF instead.
  EXPECT_EQ(write(id, ramp(4)), VELGOR_EBADFD);
  EXPECT_EQ(simple(REQ_PCM_PREPARE, id), VELGOR_EBADFD);
  auto p = chosen(2, 48000, 480, 4);
  ASSERT_EQ(hw(id, p), 0);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_SETUP);
  EXPECT_EQ(write(id, ramp(4)), VELGOR_EBADFD);
  ASSERT_EQ(sw(id, 480, 1920), 0);
  EXPECT_EQ(simple(REQ_PCM_START, id), VELGOR_EBADFD);  // not prepared
  ASSERT_EQ(simple(REQ_PCM_PREPARE, id), 0);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_PREPARED);
  EXPECT_EQ(simple(REQ_PCM_PAUSE, id), VELGOR_EBADFD);

  // The first write starts it (start threshold 1).
  ASSERT_EQ(write(id, ramp(960 * 2)), 960 * 4);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_RUNNING);
  host->advance_clock(10ms);  // 480 frames played
  // 960 frames were written and 480 played, so 480 are still queued. That is the delay, and the
  // free room is 1920 - 480 = 1440.
  auto st = status(id);
  EXPECT_EQ(st.hw_ptr, 480u);
  EXPECT_EQ(st.appl_ptr, 960u);
  EXPECT_EQ(st.delay, 480);
  EXPECT_EQ(st.avail, 1920u - 480u);

  EXPECT_EQ(simple(REQ_PCM_PAUSE, id), 0);
  host->advance_clock(1s);
  EXPECT_EQ(status(id).hw_ptr, 480u);  // paused: nothing played
  EXPECT_EQ(simple(REQ_PCM_RESUME, id), 0);
  // The stream is running again by now, and resume is accepted from a pause alone.
  EXPECT_EQ(simple(REQ_PCM_RESUME, id), VELGOR_EBADFD);

  // Running dry is an underrun: writes answer -32 until prepared.
  host->advance_clock(11ms);
  // 480 frames, or 10 ms, were left at the resume, so the 11 ms step passes the end of the data.
  EXPECT_EQ(status(id).state, SND_PCM_STATE_XRUN);
  EXPECT_EQ(write(id, ramp(4)), VELGOR_EPIPE);
  EXPECT_EQ(simple(REQ_PCM_PREPARE, id), 0);
  // Four samples are two stereo frames, 8 bytes. Prepare has cleared the underrun, so this write
  // is accepted and starts the stream again.
  EXPECT_EQ(write(id, ramp(4)), 8);
  EXPECT_EQ(simple(REQ_PCM_DROP, id), 0);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_SETUP);
  // Drop returns to SETUP, not PREPARED, so the stream needs another prepare before it takes data.
  EXPECT_EQ(write(id, ramp(4)), VELGOR_EBADFD);
}

TEST_F(StreamTest, AWriteTakesWhatFitsAndAFullBufferAnswersMinus11) {
  const int32_t id = ready_stream();
  EXPECT_EQ(write(id, ramp(1000 * 2)), 4000);
  EXPECT_EQ(write(id, ramp(1000 * 2)), (1920 - 1000) * 4);  // the rest of the buffer
  // With no room at all the answer is an error, not a count of 0.
  EXPECT_EQ(write(id, ramp(2)), VELGOR_EAGAIN);
  // Three samples are 6 bytes, one and a half frames. The buffer is still full here, so the answer
  // also shows that the size is judged before the room.
  EXPECT_EQ(write(id, std::vector<int16_t>(3)), VELGOR_EINVAL);  // not whole frames
  host->advance_clock(1ms);                              // 48 frames of room
  EXPECT_EQ(write(id, ramp(1000 * 2)), 48 * 4);
}

TEST_F(StreamTest, FaultedStreamRequestsAnswerTheirResultAndDoNothing) {
  const int32_t id = ready_stream();
  host->set_fault(REQ_PCM_WRITE, Fault{FaultKind::Result, VELGOR_EPIPE});
  EXPECT_EQ(write(id, ramp(200)), VELGOR_EPIPE);
  // The fault replaced the write: no frame was taken and the stream did not start.
  EXPECT_EQ(status(id).appl_ptr, 0u);
  EXPECT_EQ(status(id).state, SND_PCM_STATE_PREPARED);
  // Set after the status checks above, because from here status requests themselves fail. A
  // transport fault shows in the frame's status, so the Reply is read directly instead of through
  // status().
  host->set_fault(REQ_PCM_STATUS, Fault{FaultKind::Transport, 0});
  EXPECT_EQ(call(frame(REQ_PCM_STATUS, block(id), snd_pcm_status{})).status(), wire::kStatusGenFailure);
  host->set_fault(REQ_PCM_OPEN, Fault{FaultKind::Result, VELGOR_EBUSY});
  EXPECT_EQ(open(0), VELGOR_EBUSY);
}

TEST_F(StreamTest, FaultFiltersPickOneStreamTheNthRequestAndACount) {
  const int32_t a = ready_stream();
  const int32_t b = ready_stream();
  // Only b's starts, from its second one on, twice; then it is gone.
  host->set_fault(REQ_PCM_START, Fault{.kind = FaultKind::Result, .result = -EIO, .stream = b, .after = 1, .times = 2});
  // Stream a is not the one the fault names, so this start succeeds and does not use up the one
  // request let through.
  EXPECT_EQ(simple(REQ_PCM_START, a), 0);
  EXPECT_EQ(simple(REQ_PCM_START, b), 0);  // let through
  // The start that was let through ran an empty stream, which runs dry at once, so b must be
  // prepared again before its next start can count.
  EXPECT_EQ(simple(REQ_PCM_PREPARE, b), 0);
  EXPECT_EQ(simple(REQ_PCM_START, b), -EIO);
  EXPECT_EQ(status(b).state, SND_PCM_STATE_PREPARED);  // answered, not done
  EXPECT_EQ(simple(REQ_PCM_START, b), -EIO);
  // Requests 2 and 3 took the two faults, so the fourth reaches the stream, which is still
  // prepared because the faulted starts did nothing.
  EXPECT_EQ(simple(REQ_PCM_START, b), 0);
  EXPECT_EQ(status(b).state, SND_PCM_STATE_XRUN);  // started empty: ran dry at once

  // The close names its stream in its word; a stream fault never matches
  // the open, whose target is a card.
  host->set_fault(REQ_PCM_CLOSE, Fault{.kind = FaultKind::Transport, .stream = a, .times = 1});
  host->set_fault(REQ_PCM_OPEN, Fault{.kind = FaultKind::Result, .result = VELGOR_EBUSY, .stream = 1});
  // The close fault names a, so b closes normally. The next line's close of a then takes the
  // single fault.
  EXPECT_EQ(close(b), wire::kStatusOk);
  EXPECT_EQ(close(a), wire::kStatusGenFailure);
  EXPECT_EQ(simple(REQ_PCM_PREPARE, a), 0);  // still open
  EXPECT_EQ(close(a), wire::kStatusOk);
  EXPECT_GT(open(0), 0);

  // A fault for no request takes the code's fault away.
  host->set_fault(REQ_PCM_OPEN, Fault{FaultKind::Result, VELGOR_EBUSY});
  EXPECT_EQ(open(0), VELGOR_EBUSY);
  host->set_fault(REQ_PCM_OPEN, Fault{.kind = FaultKind::Result, .result = VELGOR_EBUSY, .times = 0});
  EXPECT_GT(open(0), 0);
}

TEST_F(StreamTest, WaitsEndWhenAvailMinIsFreeOrOnTimeout) {
  const int32_t id = ready_stream();
  // The block carries a timeout of 0, but avail_min is already free, so the wait succeeds and does
  // not time out.
  EXPECT_EQ(simple(REQ_PCM_WAIT, id), 0);  // an empty buffer has room at once
  ASSERT_EQ(write(id, ramp(1920 * 2)), 1920 * 4);
  // exchange() does not return until the wait is answered, so it runs on another thread while this
  // one moves the clock.
  auto wait = std::async(std::launch::async, [&] {
    return call(bframe(REQ_PCM_WAIT, block(id, 1000)));
  });
  // These pauses are real time and do not move the manual clock, so the 1000 ms timeout does not
  // run down. They also give the request time to arrive before the clock is stepped.
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  host->advance_clock(5ms);  // 240 frames: not yet a period
  EXPECT_EQ(wait.wait_for(30ms), std::future_status::timeout);
  host->advance_clock(5ms);
  // The second 5 ms step makes 480 frames free, which is avail_min. The 20 s are only an upper
  // bound on how long the other thread may take to deliver the answer.
  ASSERT_EQ(wait.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(wait.get().result(), 0);

  // Paused, nothing frees room: the timeout ends it.
  ASSERT_EQ(write(id, ramp(480 * 2)), 480 * 4);
  ASSERT_EQ(simple(REQ_PCM_PAUSE, id), 0);
  auto quiet = std::async(std::launch::async, [&] {
    return call(bframe(REQ_PCM_WAIT, block(id, 20)));
  });
  // Although 30 ms of real time exceed the 20 ms timeout, the wait must stay parked because the
  // manual clock stands still. It should be parked before the step below, as its timeout counts
  // from when it arrives.
  EXPECT_EQ(quiet.wait_for(30ms), std::future_status::timeout);
  host->advance_clock(20ms);
  ASSERT_EQ(quiet.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(quiet.get().result(), VELGOR_ETIMEDOUT);
  // In xrun the wait answers -32 at once.
  ASSERT_EQ(simple(REQ_PCM_RESUME, id), 0);
  // The full buffer lasts 40 ms, so one second after the resume leaves the stream in xrun.
  host->advance_clock(1s);
  EXPECT_EQ(call(bframe(REQ_PCM_WAIT, block(id, 1000)))
                .result(),
            VELGOR_EPIPE);
}

// The service sleeps until Core::next_deadline. A waiter wakes at a period
// boundary once its avail_min is free there, as on a card's period
// interrupt, never at the frame in between where avail_min happens to be met.
TEST(StreamWakeups, AWaiterWakesAtPeriodBoundariesOnly) {
  Config c;
  c.cards.push_back(stream_card());
  c.clock = ClockMode::Manual;
  std::optional<Reply> last;
  // The test drives Core with no host and no second thread, so it can look at parked() and
  // next_deadline() between steps. Replies arrive through this callback and land in last.
  Core core(std::move(c), [&](uint64_t, std::span<const std::byte> f) {
    last = test::parse_reply(std::vector<std::byte>(f.begin(), f.end()));
  });
  const uint64_t conn = core.open_connection(1);
  // last is cleared before each submit, so INT32_MIN means that no reply came during the call,
  // which is how a parked wait shows up below.
  const auto send = [&](const std::vector<std::byte>& f) {
    last.reset();
    wire::FrameHeader h;
    std::memcpy(&h, f.data(), sizeof h);
    core.submit(conn, h, std::span(f).subspan(sizeof h));
    return last ? last->result() : INT32_MIN;
  };
  ASSERT_EQ(send(frame(REQ_PCM_OPEN, block(0, 0, 0), int32_t{0})), 0);
  const int32_t id = last->word();
  auto p = chosen(2, 48000, 480, 4);
  ASSERT_EQ(send(frame(REQ_PCM_HW_PARAMS, block(id), p)), 0);
  snd_pcm_sw_params sw{};
  sw.avail_min = 480;
  sw.start_threshold = 1;
  sw.stop_threshold = 1920;
  ASSERT_EQ(send(frame(REQ_PCM_SW_PARAMS, block(id), sw)), 0);
  ASSERT_EQ(send(bframe(REQ_PCM_PREPARE, block(id))), 0);
  const auto fill = [&](size_t frames) {
    const auto data = ramp(frames * 2);
    const auto bytes = int32_t(frames * 4);
    return send(bframe(REQ_PCM_WRITE, block(id, 0, 0, bytes), data.data(), uint32_t(bytes)));
  };
  ASSERT_EQ(fill(1920), 1920 * 4);  // starts at 0 us
  // advance() takes a step in microseconds: 2084 us at 48 kHz is 100.03 frames, so 100 whole ones,
  // where 2083 us would give 99.
  core.advance(2084);                // 100 frames played
  ASSERT_EQ(fill(100), 100 * 4);     // full again, off the period grid

  EXPECT_EQ(send(bframe(REQ_PCM_WAIT, block(id, 1000))), INT32_MIN);
  ASSERT_TRUE(core.parked(conn));
  // 480 frames are free at frame 580; the wake is the boundary after it,
  // frame 960, and no boundary before (frame 480 would find only 380).
  EXPECT_EQ(core.next_deadline(), Micros{20'000});
  // This brings the clock to 10 ms, frame 480. Of the 2020 frames written 1540 are still queued,
  // so 380 are free and the waiter stays parked.
  core.advance(10'000 - 2084);
  EXPECT_TRUE(core.parked(conn));
  EXPECT_EQ(core.next_deadline(), Micros{20'000});
  // At 20 ms, frame 960, there are 860 frames free, and the wait ends with success.
  core.advance(10'000);
  EXPECT_FALSE(core.parked(conn));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->result(), 0);
}

TEST_F(StreamTest, SubstreamsAreLimitedAndStreamsBelongToTheirConnection) {
  const uint64_t other = host->connect();
  // The limit counts streams across connections: two of these belong to conn and one to other, and
  // together they fill the instance.
  const int32_t a = open(0), b = open(0), c = open(0, 0, other);
  EXPECT_GT(a, 0);
  EXPECT_GT(b, 0);
  EXPECT_GT(c, 0);
  EXPECT_EQ(open(0), VELGOR_EBUSY);  // three open on this instance and direction
  EXPECT_GT(open(1), 0);    // the other direction has its own
  EXPECT_GT(open(0, 1), 0);  // "Wide" allows two
  EXPECT_GT(open(0, 1), 0);
  EXPECT_EQ(open(0, 1), VELGOR_EBUSY);
  // An instance or card that does not exist answers VELGOR_ENODEV, while a direction other than 0
  // or 1 is an invalid argument.
  EXPECT_EQ(open(0, 5), VELGOR_ENODEV);
  EXPECT_EQ(call(frame(REQ_PCM_OPEN, block(3, 0, 0), int32_t{0})).result(), VELGOR_ENODEV);
  EXPECT_EQ(call(frame(REQ_PCM_OPEN, block(0, 2, 0), int32_t{0})).result(), VELGOR_EINVAL);

  // Another connection's stream is not this one's to use or close.
  EXPECT_EQ(simple(REQ_PCM_PREPARE, c), VELGOR_EBADF);
  // The refused request brings back no state. 0 is also the value of SND_PCM_STATE_OPEN, so this
  // line tells nothing about the stream itself.
  EXPECT_EQ(status(c).state, 0);
  EXPECT_EQ(close(c), wire::kStatusGenFailure);
  EXPECT_EQ(simple(REQ_PCM_PREPARE, 12345), VELGOR_EBADF);

  // Closing a connection closes its streams: room for another.
  host->disconnect(other);
  // The disconnect freed the place c held, so with a and b still open this is the third stream
  // again.
  EXPECT_GT(open(0), 0);
  EXPECT_EQ(close(a), 0);
  EXPECT_EQ(simple(REQ_PCM_PREPARE, a), VELGOR_EBADF);
}

TEST_F(StreamTest, CloseAllClosesTheCallingProcesssStreamsOnly) {
  // The request below goes out on the fixture's conn, a third connection, so a is closed because
  // its connection has the same process number, not because it is the same connection.
  const uint64_t mine = host->connect(1), theirs = host->connect(2);
  const int32_t a = open(0, 0, mine), b = open(0, 0, theirs);
  const int32_t word = 0;
  EXPECT_EQ(call(frame(REQ_CLOSE_ALL_PCMS, &word, 4, nullptr, 0)).status(), 0);  // from client 1
  EXPECT_EQ(simple(REQ_PCM_PREPARE, a, mine), VELGOR_EBADF);     // gone
  EXPECT_EQ(simple(REQ_PCM_PREPARE, b, theirs), VELGOR_EBADFD);  // still there, not set up
}

TEST_F(StreamTest, CloseAllEndsAWaitOnAStreamItCloses) {
  const int32_t id = ready_stream();
  ASSERT_EQ(write(id, ramp(1920 * 2)), 1920 * 4);
  auto wait = std::async(std::launch::async, [&] { return call(bframe(REQ_PCM_WAIT, block(id, -1))); });
  // The clock is not moved in this test after the buffer is filled, so no room appears and only
  // the close can end the wait. The pause lets the wait park first.
  EXPECT_EQ(wait.wait_for(30ms), std::future_status::timeout);
  // conn is busy with the blocked exchange, so the close has to come over another connection.
  const uint64_t other = host->connect(1);  // the same process
  const int32_t word = 0;
  EXPECT_EQ(call(frame(REQ_CLOSE_ALL_PCMS, &word, 4, nullptr, 0), other).status(), 0);
  ASSERT_EQ(wait.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(wait.get().result(), VELGOR_EBADF);
}

// Gives an empty string when nothing is new. With several new files the pick would depend on
// directory order, so take the snapshot right before opening a single stream.
std::string only_new_wav(const std::string& dir, const std::set<std::string>& before) {
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (!before.contains(e.path().string())) found = e.path().string();
  }
  return found;
}

std::set<std::string> wavs(const std::string& dir) {
  std::set<std::string> s;
  for (const auto& e : std::filesystem::directory_iterator(dir)) s.insert(e.path().string());
  return s;
}

struct MixCase {
  const char* what;
  // Pairs of element number and values, sent with put() in this order. Controls not listed keep
  // the card's values, which are all at full.
  std::vector<std::pair<int32_t, std::vector<int32_t>>> controls;
  double left, right;  // expected gain
};

class Mixing : public StreamTest, public ::testing::WithParamInterface<MixCase> {};

TEST_P(Mixing, TheCardsVolumesAndSwitchesShapeTheRecordedSound) {
  const MixCase& mc = GetParam();
  // The controls are set before the stream opens, so the whole recording is made under one gain.
  for (const auto& [numid, values] : mc.controls) put(numid, values);
  const auto before = wavs(dir());
  const int32_t id = ready_stream();
  const auto data = ramp(1500 * 2);
  ASSERT_EQ(write(id, data), 1500 * 4);
  host->advance_clock(40ms);  // plays 1920 frames: all of it, and runs dry
  const std::string file = only_new_wav(dir(), before);
  ASSERT_FALSE(file.empty());
  EXPECT_NE(file.find("card0-pcm0-"), std::string::npos) << file;
  host->sync_recordings();  // valid while the stream is open, once written out
  const WavData half_way = read_wav16(file);
  // 40 ms would play 1920 frames, but the file must hold just the 1500 written: running dry adds
  // no silence. The count has to be right here, before the close.
  EXPECT_EQ(half_way.samples.size(), data.size());
  ASSERT_EQ(close(id), 0);
  const WavData w = read_wav16(file);
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.rate, 48000u);
  ASSERT_EQ(w.samples.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const double g = i % 2 ? mc.right : mc.left;
    // A gain of exactly 1 must leave the samples untouched, while other gains may differ by one
    // step from rounding.
    if (g == 1.0) {
      ASSERT_EQ(w.samples[i], data[i]) << mc.what << " sample " << i;  // bit for bit
    } else {
      ASSERT_NEAR(w.samples[i], data[i] * g, 1.0) << mc.what << " sample " << i;
    }
  }
}

// A volume's gain is its place in its range, and gains multiply. In the last case 16 + 47 / 2 is
// 39 by integer division, 23 steps above 16 in a span of 47. Left is then 0.5 x 23/47, about
// 0.245, and right, with the second volume at 63, is 0.5.
INSTANTIATE_TEST_SUITE_P(
    Table, Mixing,
    ::testing::Values(MixCase{"all at max", {}, 1.0, 1.0},
                      MixCase{"master half left", {{kMasterVol, {50, 100}}}, 0.5, 1.0},
                      MixCase{"pcm at min", {{kPcmVol, {16, 63}}}, 0.0, 1.0},
                      MixCase{"master right off", {{kMasterSw, {1, 0}}}, 1.0, 0.0},
                      MixCase{"pcm switch off", {{kPcmSw, {0}}}, 0.0, 0.0},
                      MixCase{"both scale", {{kMasterVol, {50, 50}}, {kPcmVol, {16 + 47 / 2, 63}}},
                              0.5 * (23.0 / 47.0), 0.5}),
    [](const auto& p) {
      // GoogleTest accepts only letters, digits and underscores in these names, so the spaces are
      // replaced.
      std::string n = p.param.what;
      for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(StreamTest, PerStreamSendVolumesActOnTheStreamOfTheirIndex) {
  // Control index 1 belongs to the second stream opened on the instance.
  put(kSend1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto before = wavs(dir());
  const int32_t first = ready_stream();
  // The recording exists once the stream is prepared, before any write, so each file can be
  // matched to its stream by a snapshot taken between the two openings.
  const std::string f1 = only_new_wav(dir(), before);
  const auto mid = wavs(dir());
  const int32_t second = ready_stream();
  const std::string f2 = only_new_wav(dir(), mid);
  ASSERT_EQ(write(first, ramp(100 * 2)), 400);
  ASSERT_EQ(write(second, ramp(100 * 2)), 400);
  host->advance_clock(10ms);
  ASSERT_EQ(close(first), 0);
  ASSERT_EQ(close(second), 0);
  const auto w1 = read_wav16(f1);
  const auto w2 = read_wav16(f2);
  EXPECT_EQ(w1.samples, ramp(100 * 2));
  // A gain of 0 still records all 100 frames, as 200 zero samples, and does not drop them.
  EXPECT_EQ(w2.samples, std::vector<int16_t>(200, 0));
  EXPECT_NE(w1.samples, w2.samples);
}

// A 64-bit master volume whose range is wider than any signed number holds.
class WideVolume : public StreamTest {
 protected:
  // The base constructor has already built a host on the usual card, and this replaces it and its
  // connection. dir() stays the same, so the recordings still land where the base destructor
  // cleans up.
  WideVolume() {
    Config c;
    c.cards.push_back(parse_card_json(R"({"driver": "Generic", "name": "Wide", "controls": [
        {"name": "Master Playback Volume", "type": "integer64", "count": 2, "step": 3,
         "min": -9223372036854775808, "max": 9223372036854775807}],
      "pcms": [{"name": "P", "playback": {"max_channels": 2, "rates": [48000]}}]})", "wide.json"));
    c.clock = ClockMode::Manual;
    c.record_dir = dir();
    host = std::make_unique<InProcessHost>(std::move(c));
    conn = host->connect();
  }
  // Sends to element 1, the only control on this card. The status is returned unchecked because
  // the test expects one of its puts to be refused.
  int32_t put64(int64_t left, int64_t right) {
    snd_ctl_elem_value v{};
    v.value.integer64[0] = left;
    v.value.integer64[1] = right;
    return call(frame(REQ_PUT_CTL_VALUE, 1, v)).status();
  }
};

TEST_F(WideVolume, StepsAndGainSpanTheWholeRange) {
  // The span, 2^64 - 1, does not fit int64_t, so a plain max - min would overflow. It is divisible
  // by 3, so max lies on a step and so does max - 3, while max - 1 lies between two.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 2^64 - 1 steps of one from min to max: max - 3 is on a step of 3, max - 1 is not.
  EXPECT_EQ(put64(kMax - 1, kMin), wire::kStatusGenFailure);
  ASSERT_EQ(put64(kMax - 3, kMin), 0);
  const auto before = wavs(dir());
  const int32_t id = ready_stream();
  const auto data = ramp(480 * 2);
  ASSERT_EQ(write(id, data), 480 * 4);
  host->advance_clock(10ms);
  const std::string file = only_new_wav(dir(), before);
  ASSERT_EQ(close(id), 0);
  const WavData w = read_wav16(file);
  ASSERT_EQ(w.samples.size(), data.size());
  for (size_t i = 0; i < data.size(); i += 2) {
    // The left gain is short of 1 by 3 parts in 2^64 - 1, far less than one sample step, so only
    // rounding can show.
    ASSERT_NEAR(w.samples[i], data[i], 1.0) << i;  // left nearly at the top
    ASSERT_EQ(w.samples[i + 1], 0) << i;            // right at the bottom
  }
}

class FreeClock : public StreamTest {
 protected:
  FreeClock() : StreamTest(ClockMode::Free) {}
};

TEST_F(FreeClock, DrainsAtOnceAndNeverRunsDry) {
  const int32_t id = ready_stream();
  // Each write finds all 1920 frames free, which means the one before was consumed without any
  // clock step.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(write(id, ramp(1920 * 2)), 1920 * 4) << i;
  const auto st = status(id);
  EXPECT_EQ(st.state, SND_PCM_STATE_RUNNING);
  EXPECT_EQ(st.avail, 1920u);
  // Ten writes of 1920 frames. The pointer counts every frame played and does not wrap at the
  // buffer size.
  EXPECT_EQ(st.hw_ptr, 19200u);
  EXPECT_EQ(simple(REQ_PCM_WAIT, id), 0);
}

// The path is made once per run, but the file is written afresh on each call. Its 2000 samples
// rise by 7 from -5000 to 8993, all different, so a sample's value tells its place in the source.
std::string tone_file() {
  static const std::string path = make_temp_dir() + "/source.wav";
  WavWriter w;
  EXPECT_TRUE(w.open(path, 2, 2, 48000));
  std::vector<int16_t> s(2000);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(i * 7 - 5000);
  w.append(std::as_bytes(std::span(s)));
  return path;
}

class Capture : public StreamTest {
 protected:
  // The file is written while the base constructor's arguments are evaluated, so it is there
  // before the host is given its path.
  Capture() : StreamTest(ClockMode::Manual, tone_file()) {}
};

TEST_F(Capture, ReadsGiveTheSourcesSamplesAsTheClockMoves) {
  const int32_t id = open(1);
  auto p = chosen(2, 48000, 480, 4);
  ASSERT_EQ(hw(id, p), 0);
  ASSERT_EQ(sw(id, 480, 1920), 0);
  ASSERT_EQ(simple(REQ_PCM_PREPARE, id), 0);
  const auto read = [&](int32_t bytes) {
    return call(bframe(REQ_PCM_READ, block(id, 0, 0, bytes)));
  };
  EXPECT_EQ(read(400).result(), VELGOR_EAGAIN);  // started, nothing captured yet
  EXPECT_EQ(status(id).state, SND_PCM_STATE_RUNNING);
  host->advance_clock(5ms);  // 240 frames
  // 4000 bytes ask for 1000 frames, but only 240 have been captured. A short read returns what
  // there is, and the reply's data is cut to that size.
  const Reply r = read(4000);
  ASSERT_EQ(r.result(), 240 * 4);
  ASSERT_EQ(r.data.size(), 240u * 4);
  std::vector<int16_t> got(480);
  std::memcpy(got.data(), r.data.data(), r.data.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], int16_t(i * 7 - 5000)) << i;
  // One second is 48000 frames against a buffer of 1920, so the unread stream goes into xrun.
  host->advance_clock(1s);  // the buffer overflows
  EXPECT_EQ(read(400).result(), VELGOR_EPIPE);
  ASSERT_EQ(simple(REQ_PCM_PREPARE, id), 0);
  EXPECT_EQ(read(400).result(), VELGOR_EAGAIN);
  EXPECT_EQ(read(3).result(), VELGOR_EINVAL);  // not whole frames
  // The source goes on where it was.
  host->advance_clock(1ms);
  const Reply more = read(4);
  ASSERT_EQ(more.result(), 4);
  int16_t first = 0;
  std::memcpy(&first, more.data.data(), 2);
  // The first read took samples 0 to 479, so the next is 480 x 7 - 5000 = -1640. The second spent
  // in overflow did not move the source on.
  EXPECT_EQ(first, int16_t(480 * 7 - 5000));
}

}  // namespace
}  // namespace velgor::driver
