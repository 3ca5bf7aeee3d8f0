// The emulated cards and how the driver core runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/card.h"
#include "velgor.h"

namespace velgor::driver {

class CardModel;

inline constexpr int32_t kDefaultDriverVersion = REQUIRED_DRIVER_VERSION;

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
