#pragma once

#include <map>
#include <string>

namespace velgor::testing {

// A card file of the test's own, with one control of each kind that the value
// functions handle, written into `dir`. Returns its path.
std::string write_value_card(const std::string& dir);
// A card whose playback buffer holds about 20 s (48000 Hz stereo): a short
// tone is written at once and then only drains.
std::string write_deep_buffer_card(const std::string& dir);
// A card file with no controls at all.
std::string write_empty_card(const std::string& dir);

// A card file whose one control, "Tone Bass", ranges over -12..12.
std::string write_signed_card(const std::string& dir);

// "key=value" lines into a map.
std::map<std::string, std::string> parse_lines(const std::string& text);

}  // namespace velgor::testing
