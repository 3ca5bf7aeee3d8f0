// The core serving a host card whose sound server hangs (its processes
// stopped where they are): the request that reached the card's plugin waits
// on the card's own thread, every other card answers meanwhile, and the
// request ends as one on a card that is gone once the call is past its
// deadline.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/host.h"
#include "frames.h"
#include "host/alsa_card.h"
#include "params.h"
#include "sound_server.h"

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using test::block;
using test::frame;
using test::Reply;
using velgor::testing::ServerKind;

std::vector<std::byte> read_control(uint32_t key) {
  return frame(REQ_GET_CTL_VALUE, int32_t(key), snd_ctl_elem_value{});
}

class HungHostCardTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (!server.missing().empty()) GTEST_SKIP() << server.missing();
    ASSERT_TRUE(server.ready()) << server.log();
    Config c;
    c.models.push_back(open_alsa_card(server.alsa_name()));
    c.cards.push_back(default_card());
    // The real clock: the core looks at its host card a few times a second.
    host.emplace(std::move(c));
  }

  std::optional<Reply> call(const std::vector<std::byte>& f) {
    const uint64_t c = host->connect(1);
    auto r = test::parse_reply(host->exchange(c, f));
    host->disconnect(c);
    return r;
  }
  // The numeric identifier of card 0's master volume.
  uint32_t master_volume() {
    for (int32_t numid = 1; numid <= 16; ++numid) {
      const auto info = call(frame(REQ_GET_CTL_INFO, numid, snd_ctl_elem_info{}));
      if (!info || info->status() != 0) break;
      if (std::string(reinterpret_cast<const char*>(info->record<snd_ctl_elem_info>().id.name)) ==
          "Master Playback Volume") {
        return uint32_t(numid);
      }
    }
    ADD_FAILURE() << "card 0 has no master volume";
    return 1;
  }
  int32_t logged_result(uint64_t connection) {
    const auto log = host->log();
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
      if (it->connection == connection) return it->result;
    }
    ADD_FAILURE() << "nothing was answered on connection " << connection;
    return 0;
  }

  // Sends `request` on card 0 with the server stopped, and waits until it
  // reached the card; then the other card must answer, reading and
  // writing, before that request has an answer. `hung` is the connection
  // it goes on (a stream's requests go on the stream's own).
  void hangs_while_the_other_card_answers(const std::vector<std::byte>& request) {
    hangs_while_the_other_card_answers(host->connect(7), request);
  }
  void hangs_while_the_other_card_answers(uint64_t hung, const std::vector<std::byte>& request) {
    server.freeze();
    auto hung_reply = std::async(std::launch::async, [&] { return test::parse_reply(host->exchange(hung, request)); });
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!host->waiting(hung) && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(host->waiting(hung)) << "the request did not wait for the card";

    const uint32_t other = wire::control_key(1, 2);  // the emulated card's master volume
    snd_ctl_elem_value v{};
    v.value.integer[0] = 5;
    v.value.integer[1] = 6;
    const auto put = call(frame(REQ_PUT_CTL_VALUE, int32_t(other), v));
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status(), 0);
    const auto got = call(read_control(other));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->record<snd_ctl_elem_value>().value.integer[1], 6);
    EXPECT_EQ(hung_reply.wait_for(0s), std::future_status::timeout) << "the hung request was answered first";

    // Past the call's deadline the card is lost, and the request ends so.
    ASSERT_EQ(hung_reply.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(hung_reply.get());
    EXPECT_EQ(logged_result(hung), VELGOR_ENODEV);
    host->disconnect(hung);
    const auto wait = call(frame(REQ_MIXER_WAIT, block(0, 0), int32_t{0}));
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->word(), VELGOR_ENODEV);
    const auto after = call(read_control(other));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status(), 0);
  }

  // A playback stream on card 0 through `c`, 48000 Hz stereo in periods of
  // 480 frames, four of them, playing: its first period is written.
  int32_t playing_stream(uint64_t c) {
    const auto opened = test::parse_reply(host->exchange(c, frame(REQ_PCM_OPEN, block(0, 0, 0), int32_t{0})));
    EXPECT_TRUE(opened && opened->result() == 0) << "the host card refused the stream";
    if (!opened || opened->result() != 0) return -1;
    const int32_t id = opened->word();
    const auto answered = [&](const std::vector<std::byte>& f) {
      const auto r = test::parse_reply(host->exchange(c, f));
      return r ? r->result() : -EIO;
    };
    for (const auto& setup : test::params::playback_setup(id, 48000, 480, 4)) EXPECT_EQ(answered(setup), 0);
    const std::vector<int16_t> period(480 * 2, 1000);
    const request_block w = block(id, 0, 0, int32_t(period.size() * 2));
    EXPECT_EQ(answered(frame(REQ_PCM_WRITE, &w, sizeof w, period.data(), uint32_t(period.size() * 2))),
              int32_t(period.size() * 2));
    return id;
  }

  velgor::testing::SoundServer server{GetParam()};  // first: the card opens it, and it goes last
  std::optional<InProcessHost> host;
};

TEST_P(HungHostCardTest, AControlWriteThatHangsInThePluginHoldsUpNoOtherCard) {
  const uint32_t master = wire::control_key(0, master_volume());
  const auto before = call(read_control(master));
  ASSERT_TRUE(before);
  ASSERT_EQ(before->status(), 0);
  snd_ctl_elem_value v = before->record<snd_ctl_elem_value>();
  // Another value, so that the plugin has to tell the server.
  const int32_t other = v.value.integer[0] == 30000 ? 20000 : 30000;
  v.value.integer[0] = v.value.integer[1] = other;
  hangs_while_the_other_card_answers(frame(REQ_PUT_CTL_VALUE, int32_t(master), v));
}

TEST_P(HungHostCardTest, AStreamOpenThatHangsInThePluginHoldsUpNoOtherCard) {
  if (GetParam() == ServerKind::pipewire) {
    GTEST_SKIP() << "PipeWire's plugin opens a stream without waiting for its server: the open does not hang";
  }
  hangs_while_the_other_card_answers(frame(REQ_PCM_OPEN, block(0, SND_PCM_STREAM_PLAYBACK, 0), int32_t{0}));
}

// The server hangs while a stream plays, and the stream is stopped: the
// drop waits for the server on the card's thread, and the emulated card is
// served before it has an answer.
TEST_P(HungHostCardTest, AStreamCallThatHangsWhileItPlaysHoldsUpNoOtherCard) {
  if (GetParam() == ServerKind::pipewire) {
    GTEST_SKIP() << "PipeWire's plugin stops a stream without waiting for its server: the drop does not hang";
  }
  const uint64_t c = host->connect(7);
  const int32_t id = playing_stream(c);
  ASSERT_GE(id, 0);
  const request_block b = block(id);
  hangs_while_the_other_card_answers(c, frame(REQ_PCM_DROP, &b, sizeof b, nullptr, 0));
}

INSTANTIATE_TEST_SUITE_P(Servers, HungHostCardTest, ::testing::Values(ServerKind::pulseaudio, ServerKind::pipewire),
                         [](const ::testing::TestParamInfo<ServerKind>& p) {
                           return std::string(velgor::testing::server_name(p.param));
                         });

}  // namespace
}  // namespace velgor::driver
