// The emulated cards and how the driver core runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace velgor::driver {

class CardModel;

// REQUIRED_DRIVER_VERSION, as a number: this header stays free of the
// library's records, whose names alsa-lib's headers also use (cards.cpp
// checks it).
inline constexpr int32_t kDefaultDriverVersion = 111;

enum class ControlType : int32_t {
  Boolean = 1,
  Integer = 2,
  Enumerated = 3,
  Bytes = 4,
  Iec958 = 5,
  Integer64 = 6,
};

struct Control {
  std::string name;
  uint32_t index = 0;  // control index: tells apart controls of one name
  ControlType type = ControlType::Integer;
  uint32_t count = 1;
  int64_t min = 0;
  int64_t max = 0;
  int64_t step = 0;                 // 0: any value in range
  std::vector<std::string> items;   // enumerated only
  std::vector<int64_t> value;       // boolean, integer, enumerated, integer64: `count` values
  std::vector<uint8_t> bytes;       // bytes: `count` bytes; iec958: the status bytes (<= 24)

  // Distances within the range, unsigned: a 64-bit range may be wider than
  // any signed number holds.
  uint64_t above_min(int64_t x) const { return uint64_t(x) - uint64_t(min); }
  uint64_t span() const { return above_min(max); }
  bool on_step(int64_t x) const { return step <= 0 || above_min(x) % uint64_t(step) == 0; }
};

// What one direction of a PCM instance can do. `present` false: the instance
// has no such direction.
struct StreamCaps {
  bool present = false;
  uint32_t min_channels = 1;
  uint32_t max_channels = 2;
  std::vector<uint32_t> rates;  // listed rates; empty: any rate in rate_min..rate_max
  uint32_t rate_min = 8000;
  uint32_t rate_max = 48000;
  // bit k: format code k; the default is signed 16-bit little-endian alone
  // (numbers here, as this header stays free of the library's records,
  // whose names alsa-lib's headers also use; cards.cpp checks them)
  uint64_t formats = 1u << 2;
  uint32_t buffer_bytes_max = 65536;
  uint32_t period_bytes_min = 64;
  uint32_t period_bytes_max = 65536;
  uint32_t periods_min = 2;
  uint32_t periods_max = 1024;
  uint32_t substreams = 3;
};

struct PcmInstance {
  std::string name;
  StreamCaps playback;
  StreamCaps capture;
};

struct Card {
  std::string driver;  // chip driver's name: picks the chip family
  std::string id;
  std::string name;
  std::string longname;
  std::string mixername;
  std::vector<Control> controls;  // numeric identifier = position + 1
  std::vector<PcmInstance> pcms;
  std::string source;  // file it came from, for messages
};

// A card file that does not parse or breaks the schema. The message names the
// file, the card and the field.
class CardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FaultKind { Transport, Result };

// How the driver answers requests of one function code instead of doing
// them. The filters narrow it to the case a test needs: one stream of a
// multichannel handle, or the Nth request of a sequence.
struct Fault {
  FaultKind kind = FaultKind::Transport;
  int32_t result = 0;  // FaultKind::Result: the answer given instead of doing the request
  int32_t stream = -1;  // only stream requests naming this stream id; -1: any request
  uint32_t after = 0;   // matching requests carried out as usual before the fault applies
  int32_t times = -1;   // matching requests it applies to, then it is gone; -1: every one
};

// Real: streams drain at their rate in real time. Free: streams drain at
// once (tests, benchmarks); wait timeouts still run in real time. Manual:
// time moves only when the owner says so (InProcessHost::advance_clock).
enum class ClockMode { Real, Free, Manual };

struct Config {
  // The cards served, in card-number order: `models` (any kind, as the
  // service gathers them from its options), then each of `cards` emulated.
  std::vector<std::shared_ptr<CardModel>> models;
  std::vector<Card> cards;
  int32_t driver_version = kDefaultDriverVersion;
  std::map<uint32_t, Fault> faults;
  ClockMode clock = ClockMode::Real;
  std::string record_dir;    // one WAV per playback stream, when set
  std::string output;        // "alsa:NAME": play through the host, when set
  std::string capture_file;  // WAV that capture streams read; empty: a test tone
  std::string log_path;      // one line per request, when set
};

// Parses one card in the JSON schema of the card files. `source_name` names
// the file in messages.
Card parse_card_json(std::string_view text, const std::string& source_name);
Card load_card_file(const std::string& path);
// The card served when no card file is given.
Card default_card();

// Parses a --fault argument: "CODE=transport" or "CODE=RESULT", optionally
// followed by ",stream=ID", ",after=N" and ",times=N" (see Fault).
// Throws std::invalid_argument with a message saying what is wrong.
std::pair<uint32_t, Fault> parse_fault(std::string_view text);

}  // namespace velgor::driver
