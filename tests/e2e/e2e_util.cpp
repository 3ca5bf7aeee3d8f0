/*
 * Writes small JSON card files for the end-to-end tests and splits "key=value" text into a map.
 * Each card function uses its own fixed file name, so different cards can share a directory, while
 * a second call for the same card overwrites the file. The returned path can go straight into a
 * driver's argument list.
 */
#include "e2e_util.h"

#include <fstream>
#include <sstream>

namespace velgor::testing {
namespace {

std::string write_file(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text has been flushed
  // before the path is returned.
  std::ofstream(path) << text;
  return path;
}

}  // namespace

// The order of the controls matters: the tests expect Master Playback Volume, second here, as
// numid=2.
std::string write_value_card(const std::string& dir) {
  return write_file(dir + "/values.json", R"({
  "driver": "Audigy2", "id": "E2E", "name": "Value Card",
  "controls": [
    {"name": "Master Playback Switch", "type": "boolean", "count": 1, "value": [1]},
    {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31,
     "value": [20, 20]},
    {"name": "Capture Source", "type": "enumerated", "count": 1,
     "items": ["Mic", "CD", "Line", "Mix"], "value": [0]},
    {"name": "Big Counter", "type": "integer64", "count": 1, "min": 0, "max": 5000000000,
     "value": [4294967301]},
    {"name": "Front Playback Volume", "index": 1, "type": "integer", "count": 1, "min": 5,
     "max": 31, "value": [7]}
  ],
  "pcms": [{"name": "Front", "playback": {"max_channels": 2, "rates": [48000]}}]
})");
}

std::string write_deep_buffer_card(const std::string& dir) {
  // At 4 bytes a frame (16-bit stereo), 4194304 bytes are 1048576 frames, about 21.8 s at 48000
  // Hz.
  return write_file(dir + "/deep.json", R"({
  "driver": "Deep", "name": "Deep Buffer Card",
  "controls": [{"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0,
                "max": 31, "value": [20, 20]}],
  "pcms": [{"name": "Front",
            "playback": {"max_channels": 2, "rates": [48000], "buffer_bytes_max": 4194304,
                         "period_bytes_max": 4194304, "periods_max": 4096},
            "capture": {"max_channels": 2, "rates": [48000]}}]
})");
}

std::string write_empty_card(const std::string& dir) {
  return write_file(dir + "/empty.json", R"({
  "driver": "Empty", "name": "No Controls", "controls": [],
  "pcms": [{"name": "Front", "playback": {"max_channels": 2, "rates": [48000]}}]
})");
}

std::string write_signed_card(const std::string& dir) {
  return write_file(dir + "/signed.json", R"({
  "driver": "Audigy2", "name": "Signed Card",
  "controls": [
    {"name": "Tone Bass", "type": "integer", "count": 2, "min": -12, "max": 12, "value": [0, 0]}
  ],
  "pcms": [{"name": "Front", "playback": {"max_channels": 2, "rates": [48000]}}]
})");
}

std::map<std::string, std::string> parse_lines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". Lines without one are
    // skipped, and a repeated key keeps its last value.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace velgor::testing
