// The driver's request handling, fed frames as a peer sends them, in pieces
// of varying size. Every reply must pass the library's own reply check, and
// every request gets exactly one reply (a wait: once it ends, or none when
// its connection closes first).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "channel/wire.h"
#include "core/config.h"
#include "core/core.h"
#include "core/framing.h"

namespace {

using namespace velgor;
using namespace velgor::driver;

// Beside the built-in card: controls at the edges of what a card file may say.
constexpr const char* kEdgeCard = R"({
  "driver": "Generic", "name": "Edges",
  "controls": [
    {"name": "Master Playback Volume", "type": "integer64", "count": 2,
     "min": -9223372036854775808, "max": 9223372036854775807, "step": 3},
    {"name": "Wide", "type": "integer", "count": 128, "min": -2147483648, "max": 2147483647, "step": 7},
    {"name": "Source", "type": "enumerated", "count": 2, "items": ["Mic", "CD", "Line"]},
    {"name": "Blob", "type": "bytes", "count": 512},
    {"name": "IEC958 Playback Default", "type": "iec958"},
    {"name": "Master Playback Switch", "type": "boolean", "count": 1, "value": [1]}
  ],
  "pcms": [{"name": "edge", "playback": {"max_channels": 32, "rates": {"min": 1, "max": 768000},
            "formats": [0, 1, 2, 10, 14, 20], "buffer_bytes_max": 4096, "period_bytes_min": 1,
            "period_bytes_max": 4096, "periods_min": 1, "periods_max": 4096},
            "capture": {"max_channels": 2, "rates": [8000, 48000]}}]
})";

const Config& base_config() {
  static const Config config = [] {
    Config c;
    c.cards.push_back(default_card());
    c.cards.push_back(parse_card_json(kEdgeCard, "edges"));
    c.clock = ClockMode::Manual;
    return c;
  }();
  return config;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "driver_requests: %s\n", what);
  std::abort();
}

struct Asked {
  wire::FrameHeader header;
  std::vector<std::byte> param;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the bytes arrive: in pieces of 1 to 256, and
  // its lowest bit whether stream data requests take a stream worker's way
  // past the core lock first.
  const size_t piece = size_t(data[0]) + 1;
  const bool as_worker = (data[0] & 1) != 0;
  ++data;
  --size;

  std::vector<std::vector<std::byte>> replies;
  uint64_t current = 0;
  Core core(base_config(), [&](uint64_t connection, std::span<const std::byte> frame) {
    if (connection != current) fault("a reply for another connection");
    replies.emplace_back(frame.begin(), frame.end());
  });
  current = core.open_connection(7);

  const auto check = [&](const Asked& a, const std::vector<std::byte>& frame) {
    wire::FrameHeader h;
    if (frame.size() < sizeof h) fault("a reply shorter than its header");
    std::memcpy(&h, frame.data(), sizeof h);
    if (!wire::check_reply(h, a.header.code_or_status, a.header.param_size, a.header.data_size,
                           a.param.data())
             .empty()) {
      fault("a reply the library refuses");
    }
    if (frame.size() != sizeof h + h.param_size + uint64_t{h.data_size}) {
      fault("a reply whose length differs from its header");
    }
  };

  RequestReader reader;
  std::vector<std::byte> scratch;
  size_t at = 0;
  while (at < size) {
    const size_t had = reader.buffered(), held = reader.size();
    const std::span<std::byte> room = reader.room();
    // Memory grows with what arrived, never with what a header announces.
    if (reader.size() > held && reader.size() > std::max<size_t>(4096, 2 * had)) {
      fault("the buffer outgrew the bytes in it");
    }
    const size_t n = std::min({room.size(), piece, size - at});
    std::memcpy(room.data(), data + at, n);
    reader.received(n);
    at += n;
    for (;;) {
      wire::FrameHeader h;
      std::span<const std::byte> payload;
      const auto state = reader.peek(h, payload);
      if (state == RequestReader::State::Malformed) return 0;  // the connection would close
      if (state == RequestReader::State::Partial) {
        // What a partial frame announces (which sorts it into the budget's
        // small or large frames) is always more than has come of it.
        if (reader.announced() <= reader.buffered()) fault("a partial frame announces no more than it holds");
        break;
      }
      const Asked asked{h, {payload.begin(), payload.begin() + h.param_size}};
      replies.clear();
      std::optional<Micros> next;
      if (const auto frame = as_worker ? core.serve_stream_data(current, h, payload, scratch, &next) : std::nullopt) {
        replies.emplace_back(frame->begin(), frame->end());
        // A stream's next event is never in the past of a clock that stands still.
        if (next && *next < core.now()) fault("a stream event before now");
      } else {
        core.submit(current, h, payload);
      }
      // The main loop's deadline, as it asks for it after every turn.
      (void)core.next_deadline();
      reader.pop();
      if (core.parked(current)) {
        if (!replies.empty()) fault("a parked request was answered");
        // Every wait with a timeout ends by then.
        core.advance(Micros{1} << 42);
      }
      if (core.parked(current)) {
        if (!replies.empty()) fault("a parked request was answered");
        // A wait without a timeout: its connection goes, and a new one comes.
        core.close_connection(current);
        if (!replies.empty()) fault("a closed connection got a reply");
        current = core.open_connection(7);
        continue;
      }
      if (replies.size() != 1) fault("not exactly one reply to a request");
      check(asked, replies.front());
    }
  }
  replies.clear();
  core.close_connection(current);
  if (!replies.empty()) fault("a closed connection got a reply");
  return 0;
}
