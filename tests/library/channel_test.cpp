// The request channel over a real Unix socket, against a stand-in server that
// answers with scripted replies, well formed or not.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "harness.h"
#include "velgor.h"

namespace velgor::testing {
namespace {

struct Reply {
  wire::FrameHeader header;
  std::vector<std::byte> payload;
  size_t chunk = 0;  // write in pieces of this size; 0: all at once
  // Keep the connection open after replying until the client closes it (at
  // most kPatience), so that a client waiting for more bytes would show.
  bool keep_open = false;
};

constexpr int kPatienceMs = 5000;

// Serves one connection: reads the request, sends the scripted reply.
class ScriptedServer {
 public:
  explicit ScriptedServer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~ScriptedServer() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void serve(Reply reply) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      wire::FrameHeader h;
      if (recv_fully(c, &h, sizeof h)) {
        std::vector<std::byte> payload(h.param_size + h.data_size);
        recv_fully(c, payload.data(), payload.size());
        std::vector<std::byte> out(sizeof reply.header + reply.payload.size());
        std::memcpy(out.data(), &reply.header, sizeof reply.header);
        if (!reply.payload.empty()) {
          std::memcpy(out.data() + sizeof reply.header, reply.payload.data(), reply.payload.size());
        }
        const size_t step = reply.chunk ? reply.chunk : out.size();
        for (size_t at = 0; at < out.size(); at += step) {
          send_fully(c, out.data() + at, std::min(step, out.size() - at));
          if (reply.chunk) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (reply.keep_open) {
          pollfd p{c, POLLIN, 0};
          char byte;
          client_closed_ = ::poll(&p, 1, kPatienceMs) == 1 && ::recv(c, &byte, 1, 0) == 0;
        }
      }
      ::close(c);
    });
  }
  // After the reply: whether the client closed the connection by itself
  // (keep_open replies only).
  bool client_closed() {
    if (thread_.joinable()) thread_.join();
    return client_closed_;
  }

 private:
  int fd_ = -1;
  std::thread thread_;
  bool client_closed_ = false;
};

std::vector<std::byte> card_info_payload(const char* driver) {
  std::vector<std::byte> p(4 + sizeof(snd_ctl_card_info));
  snd_ctl_card_info info{};
  std::memcpy(info.driver, driver, std::strlen(driver));
  const int32_t word = 0;
  std::memcpy(p.data(), &word, 4);
  std::memcpy(p.data() + 4, &info, sizeof info);
  return p;
}

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel::set_transport(nullptr);
    ::setenv("VELGOR_DEVICE", path.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELGOR_DEVICE"); }

  // Asks for card 0's information; the record starts patterned.
  int ask(snd_ctl_card_info& info) {
    std::memset(&info, 0xA5, sizeof info);
    int32_t card = 0;
    return channel::request_once(REQ_GET_CARD_INFO, &card, sizeof card, &info, sizeof info);
  }

  TempDir dir;
  std::string path = dir.path() + "/ALSA32$";
};

TEST_F(ChannelTest, WellFormedRepliesAreCopiedOut) {
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{17}}) {
    ScriptedServer server(path);
    server.serve({{wire::kReplyMagic, 0, 4, sizeof(snd_ctl_card_info)},
                  card_info_payload("Audigy2"),
                  chunk});
    snd_ctl_card_info info;
    EXPECT_EQ(ask(info), wire::kStatusOk) << chunk;
    EXPECT_STREQ(info.driver, "Audigy2") << chunk;
    ::unlink(path.c_str());
  }
}

TEST_F(ChannelTest, BadRepliesFailAndWriteNothing) {
  const uint32_t info_size = sizeof(snd_ctl_card_info);
  const std::vector<std::byte> record = card_info_payload("X");
  struct Case {
    const char* what;
    Reply reply;
  };
  std::vector<Case> cases = {
      {"bad magic", {{wire::kRequestMagic, 0, 4, info_size}, card_info_payload("X")}},
      // These three stay connected: the channel must not wait for bytes beyond
      // its room, nor beyond what the header announced.
      {"data larger than asked",
       {{wire::kReplyMagic, 0, 4, info_size + 64}, card_info_payload("X"), 0, true}},
      {"data smaller than asked", {{wire::kReplyMagic, 0, 4, 8}, card_info_payload("X"), 0, true}},
      {"param size differs", {{wire::kReplyMagic, 0, 20, info_size}, card_info_payload("X")}},
      // Within the room and with the data size asked: only the parameter
      // size gives it away.
      {"param area missing", {{wire::kReplyMagic, 0, 0, info_size}, {record.begin() + 4, record.end()}}},
      {"short payload", {{wire::kReplyMagic, 0, 4, info_size}, std::vector<std::byte>(10)}},
      {"header only", {{wire::kReplyMagic, 0, 4, info_size}, {}}},
      {"huge sizes", {{wire::kReplyMagic, 0, 0xFFFFFFF0u, 0xFFFFFFF0u}, {}, 0, true}},
      {"failure with data", {{wire::kReplyMagic, 31, 4, info_size}, card_info_payload("X")}},
  };
  for (Case& c : cases) {
    ScriptedServer server(path);
    const bool kept_open = c.reply.keep_open;
    server.serve(std::move(c.reply));
    snd_ctl_card_info info;
    EXPECT_NE(ask(info), wire::kStatusOk) << c.what;
    if (kept_open) {
      EXPECT_TRUE(server.client_closed()) << c.what << ": the client waited for more";
    }
    unsigned char pattern[sizeof info];
    std::memset(pattern, 0xA5, sizeof pattern);
    EXPECT_EQ(std::memcmp(&info, pattern, sizeof info), 0) << c.what;
    ::unlink(path.c_str());
  }
}

// A read may come back shorter than its byte count, never longer, even when
// the caller's buffer would hold more.
TEST_F(ChannelTest, AReadReplyLongerThanItsByteCountIsRefused) {
  request_block block{};
  block.byte_count = 8;
  std::vector<std::byte> payload(sizeof block + 32, std::byte{0x5a});
  std::memcpy(payload.data(), &block, sizeof block);
  ScriptedServer server(path);
  server.serve({{wire::kReplyMagic, 0, sizeof block, 32}, payload});
  std::vector<std::byte> buffer(64, std::byte{0xA5});
  EXPECT_EQ(channel::request_once(REQ_PCM_READ, &block, sizeof block, buffer.data(), uint32_t(buffer.size())),
            wire::kStatusGenFailure);
  EXPECT_EQ(block.byte_count, 8);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), std::byte{0xA5}), 64);
  EXPECT_NE(channel::last_failure().find("reply too long"), std::string::npos) << channel::last_failure();
}

// A stream keeps its handle for many requests: after a reply that is refused,
// whatever else the server sent must never be read as the next reply, so the
// connection ends at once, before the owner closes the handle.
TEST_F(ChannelTest, RefusedReplyDropsTheConnectionOfAKeptHandle) {
  const uint32_t info_size = sizeof(snd_ctl_card_info);
  std::vector<std::byte> with_extra = card_info_payload("X");
  with_extra.resize(with_extra.size() + 64, std::byte{0x5a});
  struct Case {
    const char* what;
    Reply reply;
  };
  std::vector<Case> cases = {
      {"more bytes than the reply", {{wire::kReplyMagic, 0, 4, info_size}, with_extra, 0, true}},
      {"data larger than asked",
       {{wire::kReplyMagic, 0, 4, info_size + 64}, card_info_payload("X"), 0, true}},
      {"data smaller than asked", {{wire::kReplyMagic, 0, 4, 8}, card_info_payload("X"), 0, true}},
  };
  for (Case& c : cases) {
    ScriptedServer server(path);
    server.serve(std::move(c.reply));
    const int handle = channel::open_device();
    ASSERT_GE(handle, 0);
    int32_t card = 0;
    snd_ctl_card_info info{};
    EXPECT_NE(channel::send_request(handle, REQ_GET_CARD_INFO, &card, 4, &info, info_size),
              wire::kStatusOk)
        << c.what;
    EXPECT_TRUE(server.client_closed()) << c.what << ": the connection stayed up";
    // Every later request on the handle fails at once.
    EXPECT_EQ(channel::send_request(handle, REQ_GET_CARD_INFO, &card, 4, &info, info_size),
              wire::kStatusGenFailure)
        << c.what;
    channel::close_device(handle);
    ::unlink(path.c_str());
  }
}

TEST_F(ChannelTest, TransportStatusIsPassedBack) {
  ScriptedServer server(path);
  server.serve({{wire::kReplyMagic, wire::kStatusBadCommand, 0, 0}, {}});
  snd_ctl_card_info info;
  EXPECT_EQ(ask(info), wire::kStatusBadCommand);
}

TEST_F(ChannelTest, NoServerMeansNoDevice) {
  EXPECT_EQ(channel::open_device(), ERR_DEVICE_OPEN);
  snd_ctl_card_info info;
  EXPECT_EQ(ask(info), wire::kStatusNoDevice);
}

TEST_F(ChannelTest, RequestsThatBreakTheirCodeNeverLeave) {
  ScriptedServer server(path);  // listening, never served: nothing may connect
  const int handle = channel::open_device();
  ASSERT_GE(handle, 0);
  int32_t word = 0;
  snd_ctl_card_info info{};
  // Wrong sizes for the code, a missing area, an unknown code.
  EXPECT_EQ(channel::send_request(handle, REQ_GET_CARD_INFO, &word, sizeof word, &info, 100),
            wire::kStatusBadCommand);
  EXPECT_EQ(channel::send_request(handle, REQ_GET_CARD_INFO, &word, 20, &info, sizeof info),
            wire::kStatusBadCommand);
  EXPECT_EQ(channel::send_request(handle, REQ_GET_CARD_INFO, nullptr, 4, &info, sizeof info),
            wire::kStatusBadCommand);
  EXPECT_EQ(channel::send_request(handle, REQ_GET_CARD_INFO, &word, 4, nullptr, sizeof info),
            wire::kStatusBadCommand);
  EXPECT_EQ(channel::send_request(handle, 200, nullptr, 0, nullptr, 0), wire::kStatusBadCommand);
  channel::close_device(handle);
}

TEST(ResultMapping, TransportFailuresBecomeRequestFailedAndDriverValuesPass) {
  struct Case {
    int status;
    int32_t value;
    int32_t expected;
  };
  const Case cases[] = {
      {0, REQUIRED_DRIVER_VERSION, REQUIRED_DRIVER_VERSION},
      {wire::kStatusGenFailure, REQUIRED_DRIVER_VERSION, ERR_REQUEST_FAILED},
      {wire::kStatusNoDevice, 0, ERR_REQUEST_FAILED},
      {wire::kStatusBadCommand, 0, ERR_REQUEST_FAILED},
      {0, VELGOR_ETIMEDOUT, VELGOR_ETIMEDOUT},
      {0, VELGOR_EAGAIN, VELGOR_EAGAIN},
      {0, ERR_STREAM_REFUSED, ERR_STREAM_REFUSED},
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(channel::map_result(c.status, c.value), c.expected) << c.status << " " << c.value;
  }
}

}  // namespace
}  // namespace velgor::testing
