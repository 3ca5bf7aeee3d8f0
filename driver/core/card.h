// A card as the driver serves it: its information, controls and PCM
// instances. Free of the library's records and numbers, so that the files
// that talk to alsa-lib, whose headers use the same names, can fill it in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace velgor::driver {

// The wire numbers them; the core maps them (core.cpp).
enum class ControlType { Boolean, Integer, Enumerated, Bytes, Iec958, Integer64 };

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

// Signed 16-bit little-endian alone: what a card file that names no format
// takes. Given by the core, in the library's numbers.
uint64_t default_formats();

// What one direction of a PCM instance can do. `present` false: the instance
// has no such direction.
struct StreamCaps {
  bool present = false;
  uint32_t min_channels = 1;
  uint32_t max_channels = 2;
  std::vector<uint32_t> rates;  // listed rates; empty: any rate in rate_min..rate_max
  uint32_t rate_min = 8000;
  uint32_t rate_max = 48000;
  uint64_t formats = default_formats();  // bit k: format code k (ALSA's numbers)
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

// How many values of each kind a control's value record carries: a host
// card serves no control whose values do not fit. Given by the core, from
// the record.
struct ValueRoom {
  uint32_t integers;
  uint32_t integer64s;
  uint32_t bytes;
};
ValueRoom value_room();

// A card file that does not parse or breaks the schema. The message names the
// file, the card and the field.
class CardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace velgor::driver
