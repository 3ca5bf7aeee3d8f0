// The card served when no card file is given: every playback channel the
// mixer program knows, stereo and mono, and a control of every other type.

#include "core/config.h"

namespace velgor::driver {
namespace {

// Raw text that the compiler does not look into, so a slip in the JSON shows only once
// default_card() parses it. The json delimiter is needed: "Mic Boost (+20dB)" and the longname
// hold a closing parenthesis right before a quote, which would end a plain raw string there. Where
// a control gives a count, its value list has that many entries, so change both together. The
// counter's max of 5000000000 is beyond 32 bits. Both PCM directions have the same limits, and
// these bind each other: two periods of 65536 bytes fill the 131072 byte buffer, while 1024
// periods of 64 bytes come to only 65536.
constexpr const char* kDefaultCard = R"json({
  "driver": "Velgor Virtual",
  "id": "Virtual",
  "name": "Velgor Virtual Card",
  "longname": "Velgor Virtual Card (emulated by velgor-driver)",
  "mixername": "Velgor Virtual Mixer",
  "controls": [
    {"name": "Master Playback Switch", "type": "boolean", "count": 2, "value": [1, 1]},
    {"name": "Master Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31, "value": [24, 24]},
    {"name": "PCM Playback Switch", "type": "boolean", "count": 1, "value": [1]},
    {"name": "PCM Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31, "value": [31, 31]},
    {"name": "CD Playback Switch", "type": "boolean", "count": 1, "value": [1]},
    {"name": "CD Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31, "value": [16, 16]},
    {"name": "Line Playback Switch", "type": "boolean", "count": 1, "value": [0]},
    {"name": "Line Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31, "value": [16, 16]},
    {"name": "Aux Playback Switch", "type": "boolean", "count": 1, "value": [0]},
    {"name": "Aux Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31, "value": [8, 8]},
    {"name": "Video Playback Switch", "type": "boolean", "count": 1, "value": [0]},
    {"name": "Video Playback Volume", "type": "integer", "count": 2, "min": 0, "max": 31, "value": [8, 8]},
    {"name": "PC Speaker Playback Switch", "type": "boolean", "count": 1, "value": [1]},
    {"name": "PC Speaker Playback Volume", "type": "integer", "count": 1, "min": 0, "max": 15, "value": [10]},
    {"name": "Phone Playback Switch", "type": "boolean", "count": 1, "value": [0]},
    {"name": "Phone Playback Volume", "type": "integer", "count": 1, "min": 0, "max": 31, "value": [12]},
    {"name": "Mic Playback Switch", "type": "boolean", "count": 1, "value": [0]},
    {"name": "Mic Playback Volume", "type": "integer", "count": 1, "min": 0, "max": 31, "value": [12]},
    {"name": "Capture Source", "type": "enumerated", "count": 2,
     "items": ["Mic", "CD", "Video", "Aux", "Line", "Mix", "Mix Mono", "Phone"], "value": [0, 0]},
    {"name": "Capture Volume", "type": "integer", "count": 2, "min": 0, "max": 15, "value": [8, 8]},
    {"name": "Mic Boost (+20dB)", "type": "boolean", "count": 1, "value": [0]},
    {"name": "Sample Clock Counter", "type": "integer64", "count": 1,
     "min": 0, "max": 5000000000, "value": [0]},
    {"name": "Channel Map", "type": "bytes", "count": 8, "value": [0, 1, 2, 3, 4, 5, 6, 7]},
    {"name": "IEC958 Playback Default", "type": "iec958", "value": [4, 0, 0, 2]}
  ],
  "pcms": [
    {"name": "Velgor Virtual PCM",
     "playback": {"max_channels": 2, "min_channels": 1, "rates": {"min": 8000, "max": 48000},
                  "formats": [2], "buffer_bytes_max": 131072, "period_bytes_min": 64,
                  "period_bytes_max": 65536, "periods_min": 2, "periods_max": 1024},
     "capture": {"max_channels": 2, "min_channels": 1, "rates": {"min": 8000, "max": 48000},
                 "formats": [2], "buffer_bytes_max": 131072, "period_bytes_min": 64,
                 "period_bytes_max": 65536, "periods_min": 2, "periods_max": 1024}}
  ]
})json";

}  // namespace

// Parses the text anew on each call and keeps no result here, so a caller that needs the card more
// than once does better to hold on to the one it got. The card comes back by value, and the
// constant behind it never changes, so each call starts from the same text. The second argument
// labels where the text came from, as there is no file path to give.
Card default_card() { return parse_card_json(kDefaultCard, "built-in default card"); }

}  // namespace velgor::driver
