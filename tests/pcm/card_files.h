// Card files written by the PCM tests and benchmark for a real velgor-driver.
#pragma once

#include <fstream>
#include <string>

namespace velgor::testing {

// A card of no chip family with one PCM instance whose playback and capture
// run only at `rate` with up to `channels` channels. Its one control is a
// master volume at its maximum, so the card passes samples on unchanged.
inline std::string write_fixed_rate_card(const std::string& dir, int rate, int channels) {
  const std::string caps = "{\"max_channels\": " + std::to_string(channels) +
                           ", \"min_channels\": 1, \"rates\": [" + std::to_string(rate) +
                           "], \"formats\": [2], \"buffer_bytes_max\": 65536,"
                           " \"period_bytes_min\": 64, \"period_bytes_max\": 65536,"
                           " \"periods_min\": 2, \"periods_max\": 1024}";
  const std::string json =
      "{\"driver\": \"Fixed\", \"id\": \"Fixed\", \"name\": \"Fixed-rate card\","
      " \"longname\": \"Fixed-rate card\", \"mixername\": \"Fixed\","
      " \"controls\": [{\"name\": \"Master Playback Volume\", \"index\": 0, \"type\": "
      "\"integer\", \"count\": 2, \"min\": 0, \"max\": 31, \"value\": [31, 31]}],"
      " \"pcms\": [{\"name\": \"Fixed PCM\", \"playback\": " +
      caps + ", \"capture\": " + caps + "}]}";
  const std::string path = dir + "/fixed" + std::to_string(rate) + ".json";
  std::ofstream(path) << json;
  return path;
}

}  // namespace velgor::testing
