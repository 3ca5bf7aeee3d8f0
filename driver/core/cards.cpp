// Card files: JSON, one object per card, checked strictly so that a typo in
// a test's card stops the driver at start instead of serving a wrong card.

#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "channel/wire.h"
#include "core/config.h"
#include "velgor.h"

namespace velgor::driver {

// One bit per format code, the form parse_caps builds from a file's `formats` list.
uint64_t default_formats() { return uint64_t{1} << SND_PCM_FORMAT_S16_LE; }

namespace {

using nlohmann::json;

// `s` in double quotes, written as the file would write it: a name with a
// NUL or a control byte still shows whole in a message printed as C text.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are copied as they are; as negative
    // chars they would pass for control bytes.
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20 || b == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", b);
      out += esc;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// Field limits of the records the cards are served in (NUL included).
constexpr size_t kDriverLen = 16, kIdLen = 16, kNameLen = 32, kLongnameLen = 80,
                 kMixernameLen = 80, kControlNameLen = 44, kItemNameLen = 64, kPcmNameLen = 64;

// Reads values out of the parsed document and turns a broken rule into a CardError. The parse
// functions pass it down with the path of the value at hand, so a message reads, for instance:
// t.json: card "X", field controls[0] ("Vol").count: missing. It keeps a reference to the caller's
// source string, which has to outlive it.
class Checker {
 public:
  explicit Checker(const std::string& source) : source_(source) {}

  void set_card(std::string card) { card_ = std::move(card); }

  // Does not return, so callers can go on using a value after its test, and parse_type can end
  // without a return statement.
  [[noreturn]] void fail(const std::string& field, const std::string& what) const {
    std::string msg = source_;
    if (!card_.empty()) msg += ": card " + in_quotes(card_);
    if (!field.empty()) msg += ", field " + field;
    throw CardError(msg + ": " + what);
  }

  // The result refers into `obj` and holds only as long as the document does.
  const json& need(const json& obj, const char* key, const std::string& path) const {
    const auto it = obj.find(key);
    if (it == obj.end()) fail(join(path, key), "missing");
    return *it;
  }

  // Runs before the fields of an object are read, so a misspelt key is reported under its own name
  // and not as a missing field. A misspelt optional key would otherwise just leave its default in
  // force.
  void only_keys(const json& obj, std::initializer_list<const char*> keys,
                 const std::string& path) const {
    for (const auto& [key, unused] : obj.items()) {
      bool known = false;
      for (const char* k : keys) known = known || key == k;
      if (!known) fail(join(path, key), "unknown field");
    }
  }

  // `max_len` counts the closing NUL: with 16, a text of 15 bytes passes and one of 16 is refused.
  // Lengths are in bytes, not characters.
  std::string text(const json& v, const std::string& path, size_t max_len) const {
    if (!v.is_string()) fail(path, "must be a string");
    std::string s = v.get<std::string>();
    if (s.size() >= max_len) {
      fail(path, in_quotes(s) + " is " + std::to_string(s.size()) + " bytes; at most " +
                     std::to_string(max_len - 1) + " fit");
    }
    if (s.find('\0') != std::string::npos) fail(path, in_quotes(s) + " holds a NUL byte; names are C text");
    return s;
  }

  int64_t integer(const json& v, const std::string& path, int64_t lo, int64_t hi) const {
    // 1.0 is refused too, since the JSON library holds it as a floating-point number.
    if (!v.is_number_integer()) fail(path, "must be a whole number");
    // Tested before the conversion: 9223372036854775808 read as int64_t would turn negative and
    // could then pass the range of an integer64 control.
    if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      fail(path, "out of range");
    }
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) {
      fail(path, std::to_string(n) + " is outside " + std::to_string(lo) + ".." + std::to_string(hi));
    }
    return n;
  }

  static std::string join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

 private:
  const std::string& source_;
  std::string card_;  // empty until the file names it
};

ControlType parse_type(const Checker& c, const json& v, const std::string& path) {
  const std::string t = c.text(v, path, 32);
  if (t == "boolean") return ControlType::Boolean;
  if (t == "integer") return ControlType::Integer;
  if (t == "enumerated") return ControlType::Enumerated;
  if (t == "bytes") return ControlType::Bytes;
  if (t == "iec958") return ControlType::Iec958;
  if (t == "integer64") return ControlType::Integer64;
  c.fail(path, "unknown type " + in_quotes(t) +
                   " (boolean, integer, enumerated, bytes, iec958 or integer64)");
}

// An IEC958 control holds its channel status bytes, at most this many.
constexpr size_t kIec958StatusBytes = 24;

// `count`: required, within what the type holds; an IEC958 control has one.
void parse_count(const Checker& c, const json& j, const std::string& at, Control& ctl) {
  // The count is not the number of status bytes; parse_values sizes those by kIec958StatusBytes.
  if (ctl.type == ControlType::Iec958) {
    ctl.count = j.contains("count") ? uint32_t(c.integer(j["count"], at + ".count", 1, 1)) : 1;
    return;
  }
  // Boolean, integer and enumerated controls share the last limit.
  const int64_t limit = ctl.type == ControlType::Integer64 ? 64
                        : ctl.type == ControlType::Bytes   ? 512
                                                           : 128;
  ctl.count = uint32_t(c.integer(c.need(j, "count", at), at + ".count", 1, limit));
}

// `min`, `max`, `step`: required for integer types, 0..1 for a boolean,
// refused for the others.
void parse_range(const Checker& c, const json& j, const std::string& at, Control& ctl) {
  if (ctl.type == ControlType::Integer || ctl.type == ControlType::Integer64) {
    // An integer control is held to 32 bits although Control stores 64: a `max` of 2147483648
    // needs integer64.
    const bool narrow = ctl.type == ControlType::Integer;
    const int64_t lo = narrow ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
    const int64_t hi = narrow ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
    ctl.min = c.integer(c.need(j, "min", at), at + ".min", lo, hi);
    ctl.max = c.integer(c.need(j, "max", at), at + ".max", lo, hi);
    if (ctl.min > ctl.max) {
      c.fail(at + ".min", "min " + std::to_string(ctl.min) + " is above max " + std::to_string(ctl.max));
    }
    if (j.contains("step")) ctl.step = c.integer(j["step"], at + ".step", 0, hi);
    return;
  }
  if (ctl.type == ControlType::Boolean) {
    // A boolean's range is 0..1; a file may say so, but nothing else.
    if (j.contains("min")) c.integer(j["min"], at + ".min", 0, 0);
    if (j.contains("max")) c.integer(j["max"], at + ".max", 1, 1);
    // The results are dropped; the calls are made for the exception integer() throws. A `step` of
    // 0 or 1 is accepted but not stored, so ctl.step stays 0.
    if (j.contains("step")) c.integer(j["step"], at + ".step", 0, 1);
    ctl.min = 0;
    ctl.max = 1;
    return;
  }
  // Enumerated controls and both byte types get here. An enumerated control takes its range from
  // its items, which a range in the file could contradict.
  for (const char* key : {"min", "max", "step"}) {
    if (j.contains(key)) c.fail(at + "." + key, "only integer and integer64 controls have a range");
  }
}

// `items`: the names of an enumerated control's items, which make its range.
void parse_items(const Checker& c, const json& j, const std::string& at, Control& ctl) {
  if (ctl.type != ControlType::Enumerated) {
    if (j.contains("items")) c.fail(at + ".items", "only enumerated controls have items");
    return;
  }
  const json& items = c.need(j, "items", at);
  // An empty list would make the range 0..-1, which no value fits.
  if (!items.is_array() || items.empty()) c.fail(at + ".items", "must be a non-empty list of names");
  for (size_t i = 0; i < items.size(); ++i) {
    ctl.items.push_back(c.text(items[i], at + ".items[" + std::to_string(i) + "]", kItemNameLen));
  }
  ctl.min = 0;
  // Values are positions in the list: three items give 0..2.
  ctl.max = int64_t(ctl.items.size()) - 1;
}

// `value`: `count` values within the range (bytes for the byte types, up to
// the status bytes for IEC958); without it, the minimum or zero bytes.
void parse_values(const Checker& c, const json& j, const std::string& at, Control& ctl) {
  const bool iec958 = ctl.type == ControlType::Iec958;
  const bool byte_type = ctl.type == ControlType::Bytes || iec958;
  // For IEC958 this is the most a file may give; for the other types it is the exact number.
  const size_t n_values = iec958 ? kIec958StatusBytes : ctl.count;
  // The minimum lies in the range and on every step, so the default needs no check.
  if (!j.contains("value")) {
    if (byte_type) ctl.bytes.assign(n_values, 0);
    else ctl.value.assign(ctl.count, ctl.min);
    return;
  }
  const json& v = j["value"];
  if (!v.is_array()) c.fail(at + ".value", "must be a list");
  if (iec958 ? v.size() > n_values : v.size() != n_values) {
    c.fail(at + ".value", "has " + std::to_string(v.size()) + " values; count is " +
                              std::to_string(ctl.count) +
                              (iec958 ? " (at most 24 status bytes)" : ""));
  }
  for (size_t i = 0; i < v.size(); ++i) {
    const std::string vp = at + ".value[" + std::to_string(i) + "]";
    if (byte_type) {
      ctl.bytes.push_back(uint8_t(c.integer(v[i], vp, 0, 255)));
    } else {
      // The range comes first because on_step measures the distance from min, which would wrap for
      // a smaller value. With min 0, max 10 and step 3, 9 passes and 10 is refused.
      const int64_t x = c.integer(v[i], vp, ctl.min, ctl.max);
      if (!ctl.on_step(x)) {
        c.fail(vp, std::to_string(x) + " is not min plus a multiple of step " + std::to_string(ctl.step));
      }
      ctl.value.push_back(x);
    }
  }
  // A list of 4 status bytes ends as 24, the last 20 of them zero: the same length as without
  // `value`.
  if (iec958) ctl.bytes.resize(kIec958StatusBytes, 0);
}

// The order of the steps counts. The type decides the rules for the count, the range and the
// items, and parse_values needs the count and the final range, which for an enumerated control is
// known only after parse_items.
Control parse_control(const Checker& c, const json& j, const std::string& path) {
  if (!j.is_object()) c.fail(path, "must be an object");
  c.only_keys(j, {"name", "index", "type", "count", "min", "max", "step", "items", "value"}, path);
  Control ctl;
  ctl.name = c.text(c.need(j, "name", path), path + ".name", kControlNameLen);
  // From here on messages show the control's name beside its position; a missing or overlong name
  // can be reported by position alone.
  const std::string at = path + " (" + in_quotes(ctl.name) + ")";
  if (ctl.name.empty()) c.fail(at + ".name", "must not be empty");
  if (j.contains("index")) ctl.index = uint32_t(c.integer(j["index"], at + ".index", 0, 0xFFFF));
  ctl.type = parse_type(c, c.need(j, "type", at), at + ".type");
  parse_count(c, j, at, ctl);
  parse_range(c, j, at, ctl);
  parse_items(c, j, at, ctl);
  parse_values(c, j, at, ctl);
  return ctl;
}

// Starts from the defaults of StreamCaps and replaces what the file gives; `max_channels` and
// `rates` are required. Most limits are compared at the end, on the final values, because a given
// value may clash with a default.
StreamCaps parse_caps(const Checker& c, const json& j, const std::string& path) {
  if (!j.is_object()) c.fail(path, "must be an object");
  c.only_keys(j,
              {"max_channels", "min_channels", "rates", "formats", "buffer_bytes_max",
               "period_bytes_min", "period_bytes_max", "periods_min", "periods_max", "substreams"},
              path);
  StreamCaps caps;
  // parse_pcm goes by this flag to refuse an instance with neither direction.
  caps.present = true;
  const auto u32 = [&](const char* key, uint32_t& field, int64_t lo, int64_t hi) {
    // An absent key leaves the field's default in place.
    if (j.contains(key)) field = uint32_t(c.integer(j[key], path + "." + key, lo, hi));
  };
  caps.max_channels = uint32_t(c.integer(c.need(j, "max_channels", path), path + ".max_channels",
                                         1, VELGOR_MAX_CHANNELS));
  caps.min_channels = 1;
  u32("min_channels", caps.min_channels, 1, VELGOR_MAX_CHANNELS);
  if (caps.min_channels > caps.max_channels) c.fail(path + ".min_channels", "is above max_channels");

  const json& rates = c.need(j, "rates", path);
  if (rates.is_array()) {
    // front() and back() below need an entry, and an empty list in StreamCaps stands for a range
    // of rates.
    if (rates.empty()) c.fail(path + ".rates", "must list at least one rate");
    for (size_t i = 0; i < rates.size(); ++i) {
      caps.rates.push_back(uint32_t(c.integer(rates[i], path + ".rates[" + std::to_string(i) + "]", 1, 768000)));
    }
    // unique drops equal neighbours only, so the sort comes first: [48000, 44100, 48000] becomes
    // 44100, 48000, with rate_min 44100 and rate_max 48000.
    std::sort(caps.rates.begin(), caps.rates.end());
    caps.rates.erase(std::unique(caps.rates.begin(), caps.rates.end()), caps.rates.end());
    caps.rate_min = caps.rates.front();
    caps.rate_max = caps.rates.back();
  } else if (rates.is_object()) {
    c.only_keys(rates, {"min", "max"}, path + ".rates");
    // This form leaves caps.rates empty, which is what marks the rates as a range.
    caps.rate_min = uint32_t(c.integer(c.need(rates, "min", path + ".rates"), path + ".rates.min", 1, 768000));
    caps.rate_max = uint32_t(c.integer(c.need(rates, "max", path + ".rates"), path + ".rates.max", 1, 768000));
    if (caps.rate_min > caps.rate_max) c.fail(path + ".rates.min", "is above rates.max");
  } else {
    c.fail(path + ".rates", "must be a list of rates or {\"min\": .., \"max\": ..}");
  }

  if (j.contains("formats")) {
    const json& f = j["formats"];
    if (!f.is_array() || f.empty()) c.fail(path + ".formats", "must be a non-empty list of format codes");
    // Clears the default, so that the file's list replaces it and does not add to it.
    caps.formats = 0;
    for (size_t i = 0; i < f.size(); ++i) {
      // Codes 0..63 keep the shift within 64 bits. [2, 10] gives 4 + 1024 = 1028; a code listed
      // twice sets the same bit again.
      caps.formats |= uint64_t{1} << c.integer(f[i], path + ".formats[" + std::to_string(i) + "]", 0, 63);
    }
  }
  u32("buffer_bytes_max", caps.buffer_bytes_max, 64, 16 << 20);
  u32("period_bytes_min", caps.period_bytes_min, 1, 16 << 20);
  u32("period_bytes_max", caps.period_bytes_max, 1, 16 << 20);
  u32("periods_min", caps.periods_min, 1, 4096);
  u32("periods_max", caps.periods_max, 1, 4096);
  u32("substreams", caps.substreams, 1, 8);
  if (caps.period_bytes_min > caps.period_bytes_max) c.fail(path + ".period_bytes_min", "is above period_bytes_max");
  // A file that gives only `periods_max` 1 fails here, since `periods_min` is still 2.
  if (caps.periods_min > caps.periods_max) c.fail(path + ".periods_min", "is above periods_max");
  if (caps.period_bytes_min > caps.buffer_bytes_max) c.fail(path + ".period_bytes_min", "is above buffer_bytes_max");
  return caps;
}

PcmInstance parse_pcm(const Checker& c, const json& j, const std::string& path) {
  if (!j.is_object()) c.fail(path, "must be an object");
  c.only_keys(j, {"name", "playback", "capture"}, path);
  PcmInstance pcm;
  pcm.name = c.text(c.need(j, "name", path), path + ".name", kPcmNameLen);
  // A direction the file leaves out keeps a default StreamCaps, whose `present` is false.
  if (j.contains("playback")) pcm.playback = parse_caps(c, j["playback"], path + ".playback");
  if (j.contains("capture")) pcm.capture = parse_caps(c, j["capture"], path + ".capture");
  if (!pcm.playback.present && !pcm.capture.present) c.fail(path, "needs \"playback\" or \"capture\"");
  return pcm;
}

// Builds the document and knows where it is, so that a number the parser
// cannot hold (1e400) is reported with its card and field like every other
// fault of the file, instead of escaping as an exception of the JSON library.
class TrackingParser : public nlohmann::detail::json_sax_dom_parser<json> {
  using Base = nlohmann::detail::json_sax_dom_parser<json>;

 public:
  // `false` asks the base not to throw on a parse error; parse_error below records it instead.
  explicit TrackingParser(json& into) : Base(into, false) {}

  // The parser calls these handlers by the object's static type, not through virtual functions, so
  // each one hides the base's, updates `levels_` and then lets the base build the document.
  // value() runs first, so that an array's count includes the value just begun.
  bool null() { return value(), Base::null(); }
  bool boolean(bool v) { return value(), Base::boolean(v); }
  bool number_integer(json::number_integer_t v) { return value(), Base::number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(), Base::number_unsigned(v); }
  bool number_float(json::number_float_t v, const std::string& s) { return value(), Base::number_float(v, s); }
  bool binary(json::binary_t& v) { return value(), Base::binary(v); }
  bool string(std::string& v) {
    // The names a message shows: the card's, and each object's.
    if (!levels_.empty() && !levels_.back().array && (levels_.back().key == "name" || levels_.back().key == "driver")) {
      // At the top level a non-empty `name` wins over `driver`, whichever of them the file gives
      // first.
      if (levels_.size() == 1 && (card_.empty() || levels_.back().key == "name")) card_ = v;
      if (levels_.back().key == "name") levels_.back().name = v;
    }
    return value(), Base::string(v);
  }
  bool start_object(std::size_t n) {
    // Counts the object in the array around it, so it has to run before the new level is pushed.
    value();
    levels_.push_back(Level{false, 0, {}, {}});
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    value();
    levels_.push_back(Level{true, 0, {}, {}});
    return Base::start_array(n);
  }
  bool end_object() { return levels_.pop_back(), Base::end_object(); }
  bool end_array() { return levels_.pop_back(), Base::end_array(); }
  bool key(std::string& k) {
    levels_.back().key = k;
    return Base::key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    failed_ = true;
    // 406 is the JSON library's id for a number too large to hold. The other errors are reported
    // by byte position with the library's own text.
    if (e.id == 406) {
      error_ = "the number " + token + " is beyond the range of a number";
    } else {
      error_ = "not valid JSON at byte " + std::to_string(at) + ": " + e.what();
    }
    // Stops the parser, and sax_parse then returns false as well.
    return false;
  }

  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }
  const std::string& card() const { return card_; }
  // Where the parser stopped, written as the checks write fields.
  std::string field() const {
    std::string path;
    for (size_t i = 0; i < levels_.size(); ++i) {
      const Level& l = levels_[i];
      if (l.array) {
        // The innermost array has not counted the value that failed, so its count is that value's
        // index; an outer array has already counted the element being read, hence the minus one.
        // For 1e400 as `max` in the second control, the array's count is 2 and the path is
        // controls[1] ("Vol").max, with the name shown if it was read before the fault.
        path += "[" + std::to_string(i + 1 == levels_.size() ? l.count : l.count - 1) + "]";
        if (i + 1 < levels_.size() && !levels_[i + 1].name.empty()) path += " (" + in_quotes(levels_[i + 1].name) + ")";
      } else if (!l.key.empty()) {
        path += (path.empty() ? "" : ".") + l.key;
      }
    }
    return path;
  }

 private:
  struct Level {
    bool array;
    size_t count = 0;  // values the array has begun
    std::string key;   // the object's current key
    std::string name;  // the object's "name", once read
  };

  void value() {
    // Values of an object are not counted; there the current key tells the place.
    if (!levels_.empty() && levels_.back().array) ++levels_.back().count;
  }

  std::vector<Level> levels_;
  std::string card_, error_;
  bool failed_ = false;
};

}  // namespace

// Works in two stages: TrackingParser builds the document and locates what does not parse, then
// the checks go through the document from the top. The caller gets a complete Card or a CardError.
Card parse_card_json(std::string_view text, const std::string& source_name) {
  Checker c(source_name);
  json j;
  TrackingParser parser(j);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.begin(), text.end(), &parser);
  } catch (const json::exception& e) {
    // An exception of the JSON library that gets past parse_error is turned into a CardError too.
    c.fail("", std::string("not valid JSON: ") + e.what());
  }
  if (!parsed || parser.failed()) {
    // The checks have not seen the card yet, so its name comes from the parser; it is empty, and
    // left out, when the fault came before it.
    c.set_card(parser.card());
    c.fail(parser.field(), parser.error());
  }
  if (!j.is_object()) c.fail("", "a card file holds one JSON object");
  // Set before the checks, so that their messages can name the card. The text has not been checked
  // itself at this point, but fail() escapes it.
  if (j.contains("name") && j["name"].is_string()) c.set_card(j["name"].get<std::string>());
  else if (j.contains("driver") && j["driver"].is_string()) c.set_card(j["driver"].get<std::string>());
  c.only_keys(j, {"driver", "id", "name", "longname", "mixername", "controls", "pcms"}, "");

  Card card;
  card.source = source_name;
  card.driver = c.text(c.need(j, "driver", ""), "driver", kDriverLen);
  // Each fallback fits its field: a driver of at most 15 bytes goes into `id` and `name`, and a
  // name of at most 31 into `longname` and `mixername`.
  card.id = j.contains("id") ? c.text(j["id"], "id", kIdLen) : card.driver;
  card.name = j.contains("name") ? c.text(j["name"], "name", kNameLen) : card.driver;
  card.longname = j.contains("longname") ? c.text(j["longname"], "longname", kLongnameLen) : card.name;
  card.mixername = j.contains("mixername") ? c.text(j["mixername"], "mixername", kMixernameLen) : card.name;

  const json& controls = c.need(j, "controls", "");
  if (!controls.is_array()) c.fail("controls", "must be a list");
  if (controls.size() > wire::kMaxControls) {
    c.fail("controls", "more than " + std::to_string(wire::kMaxControls) + " controls");
  }
  // Name and index together identify a control: "Vol" with index 0 and "Vol" with index 1 pass,
  // while a second "Vol" without an index counts as 0 and is refused.
  std::set<std::pair<std::string, uint32_t>> seen;
  for (size_t i = 0; i < controls.size(); ++i) {
    const std::string path = "controls[" + std::to_string(i) + "]";
    Control ctl = parse_control(c, controls[i], path);
    if (!seen.emplace(ctl.name, ctl.index).second) {
      c.fail(path, "duplicate control " + in_quotes(ctl.name) + " index " + std::to_string(ctl.index));
    }
    card.controls.push_back(std::move(ctl));
  }

  if (j.contains("pcms")) {
    // The list is optional: without it the card has controls alone.
    const json& pcms = j["pcms"];
    if (!pcms.is_array()) c.fail("pcms", "must be a list");
    if (pcms.size() > wire::kMaxPcmInstances) {
      c.fail("pcms", "more than " + std::to_string(wire::kMaxPcmInstances) + " instances");
    }
    for (size_t i = 0; i < pcms.size(); ++i) {
      card.pcms.push_back(parse_pcm(c, pcms[i], "pcms[" + std::to_string(i) + "]"));
    }
  }
  return card;
}

Card load_card_file(const std::string& path) {
  // Binary mode leaves the bytes as they are, so that the position in a JSON error matches the
  // file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CardError(path + ": cannot read the card file");
  std::ostringstream text;
  // An empty file yields an empty text, which parse_card_json refuses as not valid JSON.
  text << in.rdbuf();
  if (in.bad()) throw CardError(path + ": cannot read the card file");
  return parse_card_json(text.str(), path);
}

// Takes CODE=WHAT and its filters apart from left to right and throws std::invalid_argument, not
// CardError, at the first fault. "12=-5,stream=3,times=2" gives code 12 and a Result fault of -5
// with stream 3 and times 2; `after` keeps its default from Fault.
std::pair<uint32_t, Fault> parse_fault(std::string_view text) {
  const auto eq = text.find('=');
  // The first '=' parts the code from the rest, later ones belong to filters. Neither side may be
  // empty.
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == text.size()) {
    throw std::invalid_argument("--fault wants CODE=transport or CODE=RESULT, got \"" +
                                std::string(text) + "\"");
  }
  const auto number = [&](std::string_view s, const char* what) -> int64_t {
    size_t used = 0;
    int64_t n = 0;
    try {
      // stoll stops at the first character it cannot use and tells how many it took: "12x" gives 2
      // of 3 and is refused below.
      n = std::stoll(std::string(s), &used, 10);
    } catch (const std::exception&) {
      // Both an empty text and a number too large for 64 bits end here and get the same message.
      used = 0;
    }
    if (used != s.size() || used == 0) {
      throw std::invalid_argument(std::string("--fault: ") + what + " \"" + std::string(s) +
                                  "\" is not a number");
    }
    return n;
  };
  const int64_t code = number(text.substr(0, eq), "function code");
  if (code < 0 || code > 0xFFFF) throw std::invalid_argument("--fault: function code out of range");
  std::string_view rest = text.substr(eq + 1);
  const auto comma = rest.find(',');
  // Without a comma, substr(0, npos) takes the whole rest.
  const std::string_view what = rest.substr(0, comma);
  rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);

  Fault fault;
  if (what == "transport") {
    fault.kind = FaultKind::Transport;
  } else {
    const int64_t result = number(what, "result");
    // Compared at 64 bits, before the cast: 2147483648 is refused here instead of changing its
    // value.
    if (result < std::numeric_limits<int32_t>::min() || result > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument("--fault: result out of 32-bit range");
    }
    fault.kind = FaultKind::Result;
    fault.result = int32_t(result);
  }
  // Filters: stream=ID, after=N, times=N, each at most once.
  bool seen[3] = {false, false, false};
  // `comma` does not change inside the loop: it decides whether there are filters at all, and the
  // break at the end leaves after the last one. A trailing comma leaves an empty item, which is
  // refused.
  while (comma != std::string_view::npos) {
    const auto next = rest.find(',');
    const std::string_view item = rest.substr(0, next);
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    const auto is = item.find('=');
    const std::string_view key = item.substr(0, is);
    const int which = key == "stream" ? 0 : key == "after" ? 1 : key == "times" ? 2 : -1;
    // A known key without '=' has to be caught as well: with `is` at npos, `is + 1` below would
    // wrap to 0 and read the key as the number.
    if (which < 0 || is == std::string_view::npos) {
      throw std::invalid_argument("--fault: \"" + std::string(item) +
                                  "\" is not stream=ID, after=N or times=N");
    }
    if (seen[which]) throw std::invalid_argument("--fault: " + std::string(key) + " given twice");
    seen[which] = true;
    const int64_t n = number(item.substr(is + 1), key == "stream" ? "stream id" : "count");
    // `stream` and `times` start at 1, while `after` may be 0. The common upper limit lets each
    // value fit the casts below.
    const int64_t low = which == 2 ? 1 : which == 0 ? 1 : 0;
    if (n < low || n > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument("--fault: " + std::string(key) + " out of range");
    }
    if (which == 0) fault.stream = int32_t(n);
    if (which == 1) fault.after = uint32_t(n);
    if (which == 2) fault.times = int32_t(n);
    if (next == std::string_view::npos) break;
  }
  return {uint32_t(code), fault};
}

}  // namespace velgor::driver
