// Cutting a connection's bytes into requests: memory follows what arrives.

#include <gtest/gtest.h>

#include <cstring>

#include "core/framing.h"
#include "frames.h"

namespace velgor::driver {
namespace {

using test::block;
using test::frame;

// Feeds `bytes` in pieces of `piece`; returns the whole requests seen.
std::vector<wire::FrameHeader> feed(RequestReader& reader, const std::vector<std::byte>& bytes,
                                    size_t piece, size_t* largest = nullptr) {
  std::vector<wire::FrameHeader> seen;
  // Ends only if each pass copies something, so `piece` must be above zero and room() must not
  // come back empty while bytes remain.
  for (size_t at = 0; at < bytes.size();) {
    const auto room = reader.room();
    const size_t n = std::min({room.size(), piece, bytes.size() - at});
    std::memcpy(room.data(), bytes.data() + at, n);
    reader.received(n);
    at += n;
    // Sampled before the pops below, since serving a request can give its room back and hide the
    // peak.
    if (largest) *largest = std::max(*largest, reader.size());
    wire::FrameHeader h;
    std::span<const std::byte> payload;
    // One piece can complete several requests, so this drains until peek() stops saying Whole. A
    // partial request stays in the reader for the next piece, while a malformed one also ends the
    // loop without being reported here.
    while (reader.peek(h, payload) == RequestReader::State::Whole) {
      // The payload spans the parameters and the data together, and is checked before pop() drops
      // the request it belongs to.
      EXPECT_EQ(payload.size(), h.param_size + size_t{h.data_size});
      seen.push_back(h);
      reader.pop();
    }
  }
  return seen;
}

// The sample count goes in twice, in the request block and as the frame's data size, and here the
// two agree.
std::vector<std::byte> write_frame(uint32_t bytes) {
  const std::vector<std::byte> samples(bytes, std::byte{7});
  const request_block b = block(1, 0, 0, int32_t(bytes));
  return frame(REQ_PCM_WRITE, &b, sizeof b, samples.data(), bytes);
}

TEST(RequestReader, AnAnnouncedWriteCostsWhatArrivedNotWhatItClaims) {
  auto big = write_frame(wire::kMaxPcmBytes);
  big.resize(136);  // the header says 4 MB; 136 bytes come
  RequestReader reader;
  size_t largest = 0;
  EXPECT_TRUE(feed(reader, big, 136, &largest).empty());
  EXPECT_LE(largest, 4096u);
  EXPECT_EQ(reader.buffered(), 136u);
  // What it claims still tells a large frame from a small one.
  EXPECT_EQ(reader.announced(), sizeof(wire::FrameHeader) + sizeof(request_block) + wire::kMaxPcmBytes);
}

TEST(RequestReader, GrowsAtMostTwiceWhatItHoldsAndGivesTheRoomBack) {
  const auto big = write_frame(1 << 20);
  RequestReader reader;
  size_t at = 0, pieces = 0;
  while (at < big.size()) {
    // Taken before room(), which may grow the buffer: the limit depends on what was held until
    // then. Holding 100 bytes allows 4096, holding 4096 allows 8192.
    const size_t before = reader.buffered();
    const auto room = reader.room();
    EXPECT_LE(reader.size(), std::max<size_t>(4096, 2 * before)) << at;
    const size_t n = std::min(room.size(), big.size() - at);
    std::memcpy(room.data(), big.data() + at, n);
    reader.received(n);
    at += n;
    ++pieces;
  }
  // Doubling from 4096 takes at least ten pieces to hold this frame of just over 1 MB, so the
  // bound is a loose one.
  EXPECT_GT(pieces, 5u);  // it grew step by step
  wire::FrameHeader h;
  std::span<const std::byte> payload;
  ASSERT_EQ(reader.peek(h, payload), RequestReader::State::Whole);
  reader.pop();
  EXPECT_EQ(reader.size(), 0u);  // a large frame's room goes back once it is served
}

TEST(RequestReader, PipelinedRequestsInAnyPiecesComeOutWhole) {
  std::vector<std::byte> bytes;
  for (int i = 0; i < 20; ++i) {
    // Multiples of three become small control requests, the others writes of 100 * i bytes;
    // request 4 is thus a write of 400.
    const auto f = i % 3 ? write_frame(uint32_t(100 * i)) : test::word_frame(REQ_GET_CTL_COUNT, 0, 4);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, bytes.size()}) {
    RequestReader reader;
    const auto seen = feed(reader, bytes, piece);
    // Must stop the test on a mismatch, as seen[4] is indexed next.
    ASSERT_EQ(seen.size(), 20u) << piece;
    EXPECT_EQ(seen[4].code_or_status, uint32_t{REQ_PCM_WRITE});
    EXPECT_EQ(seen[4].data_size, 400u);
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

TEST(RequestReader, BrokenHeadersAreMalformedBeforeTheirDataArrives) {
  for (auto f : {write_frame(64), test::word_frame(REQ_GET_CTL_COUNT, 0, 4)}) {
    f[0] = std::byte{'X'};  // bad magic
    RequestReader reader;
    const auto room = reader.room();
    // For the write, its 64 sample bytes are still largely missing, so the verdict cannot have
    // waited for them.
    const size_t n = std::min<size_t>(f.size(), 24);  // a header and a little
    std::memcpy(room.data(), f.data(), n);
    reader.received(n);
    wire::FrameHeader h;
    std::span<const std::byte> payload;
    EXPECT_EQ(reader.peek(h, payload), RequestReader::State::Malformed);
  }
  // A write whose byte count is beyond what one request may move.
  auto over = write_frame(16);
  // Only the block's count changes; the frame header still announces 16 data bytes, and none of
  // them are sent.
  request_block b = block(1, 0, 0, int32_t(wire::kMaxPcmBytes + 1));
  std::memcpy(over.data() + sizeof(wire::FrameHeader), &b, sizeof b);
  RequestReader reader;
  const auto room = reader.room();
  std::memcpy(room.data(), over.data(), sizeof(wire::FrameHeader) + sizeof b);
  reader.received(sizeof(wire::FrameHeader) + sizeof b);
  wire::FrameHeader h;
  std::span<const std::byte> payload;
  EXPECT_EQ(reader.peek(h, payload), RequestReader::State::Malformed);
}

}  // namespace
}  // namespace velgor::driver
