// Core::serve_stream_data, the stream workers' way past the core lock: it
// answers a stream's data requests as submit() would, and hands back every
// request that needs the core, so faults, parked waits and other streams
// stay the core's.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "core/core.h"
#include "frames.h"
#include "params.h"

namespace velgor::driver {
namespace {

using test::block;
using test::frame;
using test::Reply;

class StreamDataTest : public ::testing::Test {
 protected:
  StreamDataTest()
      : core(free_clock(), [this](uint64_t, std::span<const std::byte> f) { sent.assign(f.begin(), f.end()); }) {
    core.keep_log(true);
    mine = core.open_connection(1);
    other = core.open_connection(2);
    id = open_prepared();
  }

  static Config free_clock() {
    Config c;
    c.cards.push_back(default_card());
    c.clock = ClockMode::Free;
    return c;
  }

  static wire::FrameHeader header_of(const std::vector<std::byte>& f) {
    wire::FrameHeader h;
    std::memcpy(&h, f.data(), sizeof h);
    return h;
  }
  static std::span<const std::byte> payload_of(const std::vector<std::byte>& f) {
    return std::span(f).subspan(sizeof(wire::FrameHeader));
  }

  Reply submit(const std::vector<std::byte>& f, uint64_t conn = 0) {
    sent.clear();
    core.submit(conn ? conn : mine, header_of(f), payload_of(f));
    return test::parse_reply(sent).value_or(Reply{});
  }
  // The reply serve_stream_data built, or nothing when it handed the request back.
  std::optional<Reply> fast(const std::vector<std::byte>& f, uint64_t conn = 0) {
    const auto got = core.serve_stream_data(conn ? conn : mine, header_of(f), payload_of(f), scratch);
    if (!got) return std::nullopt;
    return test::parse_reply({got->begin(), got->end()});
  }

  int32_t open_prepared() {
    const int32_t s = submit(frame(REQ_PCM_OPEN, block(0, 0, 0), int32_t{0})).word();
    EXPECT_EQ(submit(frame(REQ_PCM_HW_PARAMS, block(s), test::params::chosen(2, 48000, 480, 4))).result(), 0);
    const request_block b = block(s);
    EXPECT_EQ(submit(frame(REQ_PCM_PREPARE, &b, sizeof b, nullptr, 0)).result(), 0);
    return s;
  }

  std::vector<std::byte> write_of(int32_t stream, const std::vector<int16_t>& samples) const {
    const request_block w = block(stream, 0, 0, int32_t(samples.size() * 2));
    return frame(REQ_PCM_WRITE, &w, sizeof w, samples.data(), uint32_t(samples.size() * 2));
  }
  std::vector<std::byte> wait_of(int32_t stream, int32_t timeout_ms) const {
    const request_block w = block(stream, timeout_ms);
    return frame(REQ_PCM_WAIT, &w, sizeof w, nullptr, 0);
  }
  std::vector<std::byte> status_of(int32_t stream) const {
    return frame(REQ_PCM_STATUS, block(stream), snd_pcm_status{});
  }

  std::vector<std::byte> sent;
  std::vector<std::byte> scratch;
  Core core;
  uint64_t mine = 0, other = 0;
  int32_t id = 0;
};

TEST_F(StreamDataTest, AnswersWritesAndStatusAsSubmitDoesAndLogsThem) {
  const std::vector<int16_t> samples(960 * 2, 7);
  const auto w = fast(write_of(id, samples));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status(), 0);
  EXPECT_EQ(w->result(), 960 * 4);
  EXPECT_TRUE(w->data.empty());  // a write's samples do not come back
  const auto st = fast(status_of(id));
  ASSERT_TRUE(st);
  const Reply by_core = submit(status_of(id));
  EXPECT_EQ(st->param, by_core.param);
  EXPECT_EQ(st->record<snd_pcm_status>().appl_ptr, 960u);
  EXPECT_EQ(st->record<snd_pcm_status>().state, by_core.record<snd_pcm_status>().state);
  // A wait with room is answered at once.
  const auto waited = fast(wait_of(id, 1000));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->result(), 0);

  const auto log = core.log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 4].code, uint32_t(REQ_PCM_WRITE));
  EXPECT_EQ(log[log.size() - 4].result, 960 * 4);
  EXPECT_EQ(log[log.size() - 3].code, uint32_t(REQ_PCM_STATUS));
}

// What needs the core goes back to it, and the core then does as it always did.
TEST_F(StreamDataTest, HandsBackFaultsWaitsThatParkOtherStreamsAndControlRequests) {
  const std::vector<int16_t> samples(480 * 2, 3);

  // A fault is counted where it is used: in the core, exactly `times`.
  core.set_fault(REQ_PCM_WRITE, Fault{FaultKind::Result, VELGOR_EBUSY, -1, 0, 1});
  EXPECT_FALSE(fast(write_of(id, samples)));
  EXPECT_EQ(submit(write_of(id, samples)).result(), VELGOR_EBUSY);
  const auto after = fast(write_of(id, samples));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->result(), 480 * 4);

  // Another connection's stream: the core refuses it.
  EXPECT_FALSE(fast(status_of(id), other));
  EXPECT_EQ(submit(status_of(id), other).result(), VELGOR_EBADF);

  // Not a data request.
  const request_block b = block(id);
  EXPECT_FALSE(fast(frame(REQ_PCM_PAUSE, &b, sizeof b, nullptr, 0)));
  EXPECT_EQ(submit(frame(REQ_PCM_PAUSE, &b, sizeof b, nullptr, 0)).result(), 0);

  // Paused, a wait must park: that is the core's.
  EXPECT_FALSE(fast(wait_of(id, 1000)));
  submit(wait_of(id, 1000));
  EXPECT_TRUE(core.parked(mine));
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace velgor::driver
