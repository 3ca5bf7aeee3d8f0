// velgor-ctl: the command-line mixer over the library VELGOR.
//
// Output is line-oriented and stable so that scripts can read it:
//   numid=3,name='Master Playback Volume',index=0
//     type=integer,values=2,min=0,max=31
//     values=20,20
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tool-cards.h"
#include "tool-report.h"
#include "velgor.h"

namespace velgor::tools {
const char* const kToolName = "velgor-ctl";
}  // namespace velgor::tools

namespace {

using velgor::tools::card_gone;
using velgor::tools::gone_text;
using velgor::tools::report;

constexpr int kExitError = 1;    // a control or card error
constexpr int kExitUsage = 2;    // bad command line
constexpr int kExitRefused = 3;  // the library did not start

const char* const kUsage =
    "Usage: velgor-ctl [-c CARD] COMMAND [ARGS]\n"
    "\n"
    "The command-line mixer of the VELGOR audio library.\n"
    "\n"
    "Commands:\n"
    "  cards                         each card: driver, chip family, largest playback\n"
    "                                channel count, PCM instances; a card the driver\n"
    "                                lost shows as 'NAME (gone)'\n"
    "  list                          every control of the card with its values\n"
    "  get NAME[,INDEX]              one control (INDEX: control index, default 0)\n"
    "  set NAME[,INDEX] VALUE[,VALUE...]\n"
    "                                set the control's values from value index 0 on;\n"
    "                                the last value given fills the rest. Booleans take\n"
    "                                on/off, enumerated controls an item name or number\n"
    "  wait [MS]                     print each change of the card's controls until\n"
    "                                interrupted, or until MS milliseconds have passed;\n"
    "                                status 1 when the card goes away\n"
    "\n"
    "Options:\n"
    "  -c, --card CARD               card number (default 0)\n"
    "  -h, --help                    this text\n"
    "\n"
    "Options go before the command: what follows it is the command's own, so\n"
    "'velgor-ctl set NAME -5' sets -5. A '--' ends the options.\n"
    "\n"
    "The driver is reached at $VELGOR_DEVICE, else $XDG_RUNTIME_DIR/ALSA32$, else\n"
    "/tmp/velgor-<uid>/ALSA32$; start velgor-driver first. A driver that does not\n"
    "answer within $VELGOR_TIMEOUT_MS milliseconds (default 5000) fails the command.\n"
    "Exit status: 0 success, 1 control or card error (\"card N is gone\" among\n"
    "them), 2 bad usage, 3 the library did not start.\n";

int usage_error(const char* what) {
  report("%s\nTry 'velgor-ctl --help'.", what);
  return kExitUsage;
}

std::optional<long long> parse_integer(const std::string& text) {
  if (text.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || end == text.c_str()) return std::nullopt;
  return v;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

std::string text_of(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

const char* type_name(int32_t type) {
  switch (type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN: return "boolean";
    case SND_CTL_ELEM_TYPE_INTEGER: return "integer";
    case SND_CTL_ELEM_TYPE_ENUMERATED: return "enumerated";
    case SND_CTL_ELEM_TYPE_BYTES: return "bytes";
    case SND_CTL_ELEM_TYPE_IEC958: return "iec958";
    case SND_CTL_ELEM_TYPE_INTEGER64: return "integer64";
    default: return "none";
  }
}

// One control as the driver reports it now.
struct Control {
  uint32_t numid = 0;
  std::string name;
  uint32_t index = 0;
  snd_ctl_elem_info info{};
  snd_ctl_elem_value value{};
  std::vector<std::string> items;  // enumerated only
};

// How many values of the record can be shown: never more than it holds.
uint32_t shown_count(const snd_ctl_elem_info& info) {
  switch (info.type) {
    case SND_CTL_ELEM_TYPE_INTEGER64:
      return std::min<uint32_t>(info.count, SND_CTL_ELEM_VALUE_INTEGER64S);
    case SND_CTL_ELEM_TYPE_BYTES: return std::min<uint32_t>(info.count, SND_CTL_ELEM_VALUE_BYTES);
    case SND_CTL_ELEM_TYPE_IEC958: return 24;  // the channel status bytes
    default: return std::min<uint32_t>(info.count, SND_CTL_ELEM_VALUE_INTEGERS);
  }
}

std::string values_text(const Control& c) {
  std::string out;
  const uint32_t n = shown_count(c.info);
  char buf[32];
  for (uint32_t i = 0; i < n; ++i) {
    if (i) out += ',';
    switch (c.info.type) {
      case SND_CTL_ELEM_TYPE_BOOLEAN: out += velgor_value32_at(&c.value, i) ? "on" : "off"; break;
      case SND_CTL_ELEM_TYPE_INTEGER64:
        std::snprintf(buf, sizeof buf, "%" PRId64, velgor_value64_at(&c.value, i));
        out += buf;
        break;
      case SND_CTL_ELEM_TYPE_BYTES:
      case SND_CTL_ELEM_TYPE_IEC958:
        std::snprintf(buf, sizeof buf, "%02x", c.value.value.bytes[i]);
        out += buf;
        break;
      default:
        std::snprintf(buf, sizeof buf, "%" PRId32, velgor_value32_at(&c.value, i));
        out += buf;
        break;
    }
  }
  return out;
}

class Mixer {
 public:
  explicit Mixer(int32_t card) : card_(card) {}

  // Reads the control's info, item names and values from the driver.
  bool read(uint32_t numid, const std::string& name, uint32_t index, Control& c) const {
    c = Control{};
    c.numid = numid;
    c.name = name;
    c.index = index;
    const auto id = static_cast<int32_t>(numid);
    if (velgor_mixer_get_ctl_info(card_, id, &c.info) != 0) return false;
    if (c.info.type == SND_CTL_ELEM_TYPE_ENUMERATED) {
      for (uint32_t item = 0; item < c.info.value.enumerated.items && item < 1024; ++item) {
        snd_ctl_elem_info ask{};
        ask.value.enumerated.item = item;
        if (velgor_mixer_get_ctl_info(card_, id, &ask) != 0) return false;
        c.items.push_back(text_of(ask.value.enumerated.name, sizeof ask.value.enumerated.name));
      }
    }
    return velgor_mixer_get_ctl_val(card_, id, &c.value) == 0;
  }

  // Every control of the card, in list order. False when one could not be read.
  bool read_all(std::vector<Control>& out) const {
    out.clear();
    const snd_ctl_elem_id* list = velgor_mixer_get_ctl_list(card_);
    const int32_t n = velgor_mixer_get_ctls_number(card_);
    if (!list || n < 0) return false;
    for (int32_t i = 0; i < n; ++i) {
      Control c;
      if (!read(list[i].numid, text_of(list[i].name, sizeof list[i].name), list[i].index, c)) {
        return false;
      }
      out.push_back(std::move(c));
    }
    return true;
  }

  int32_t card() const { return card_; }

 private:
  int32_t card_;
};

void print_control(const Control& c) {
  std::printf("numid=%u,name='%s',index=%u\n", c.numid, c.name.c_str(), c.index);
  const snd_ctl_elem_info& info = c.info;
  std::printf("  type=%s,values=%u", type_name(info.type), info.count);
  switch (info.type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN:
    case SND_CTL_ELEM_TYPE_INTEGER:
      std::printf(",min=%" PRId32 ",max=%" PRId32, info.value.integer.min, info.value.integer.max);
      break;
    case SND_CTL_ELEM_TYPE_INTEGER64:
      std::printf(",min=%" PRId64 ",max=%" PRId64, info.value.integer64.min,
                  info.value.integer64.max);
      break;
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      std::printf(",items=%u", info.value.enumerated.items);
      break;
    default:
      break;
  }
  std::printf("\n");
  for (size_t i = 0; i < c.items.size(); ++i) {
    std::printf("  item %zu '%s'\n", i, c.items[i].c_str());
  }
  std::printf("  values=%s\n", values_text(c).c_str());
}

bool check_card(int32_t card) {
  const std::string why = velgor::tools::card_unusable(card);
  if (why.empty()) return true;
  report("%s", why.c_str());
  return false;
}

// The library leaves a lost card's records as they were: a read is only
// good once the driver still has the card. False when it is gone (and said so).
bool still_there(int32_t card) {
  if (!card_gone(card)) return true;
  report("%s", gone_text(card).c_str());
  return false;
}

// One card's block of `velgor-ctl cards`; a lost card is marked and shows no
// more. False when part of it could not be read, or it is gone (and said so).
bool print_card(int32_t card) {
  snd_ctl_card_info info{};
  if (const int32_t rc = velgor_get_card_info(card, &info); rc != 0) {
    report("card %d: its information could not be read (%d)", card, rc);
    return false;
  }
  const std::string name = text_of(info.name, sizeof info.name);
  if (card_gone(card)) {
    std::printf("card %d: %s (gone)\n", card, name.c_str());
    report("%s", gone_text(card).c_str());
    return false;
  }
  std::printf("card %d: %s\n", card, name.c_str());
  std::printf("  driver: %s\n", text_of(info.driver, sizeof info.driver).c_str());
  std::printf("  chip family: %d\n", velgor_get_chip_family(card));
  std::printf("  controls: %d\n", velgor_mixer_get_ctls_number(card));
  // Negative: the card has no PCM instance to play through.
  if (const int32_t max = velgor_get_max_channels(card); max >= 0) {
    std::printf("  max playback channels: %d\n", max);
  } else {
    std::printf("  max playback channels: none\n");
  }
  const int32_t n = velgor_get_pcm_instances(card);
  if (n < 0) {
    report("%s", velgor::tools::uncounted_text(card, n).c_str());
    return false;
  }
  std::vector<pcm_instance_caps> caps(static_cast<size_t>(n));
  if (n > 0 && velgor_pcm_get_caps(card, caps.data()) != 0) {
    report("card %d: its PCM capabilities could not be read", card);
    return false;
  }
  std::printf("  pcm instances: %d\n", n);
  for (int32_t i = 0; i < n; ++i) {
    const pcm_instance_caps& c = caps[static_cast<size_t>(i)];
    std::printf("  pcm %d: '%s' playback=%u capture=%u\n", i,
                text_of(c.name, sizeof c.name).c_str(), c.playback.max_channels,
                c.capture.max_channels);
  }
  return true;
}

using Args = std::vector<std::string>;

// Every card, the lost ones marked: one lost card hides none of the others.
int cmd_cards(const Mixer&, const Args&) {
  const int32_t cards = velgor_get_cards();
  if (cards < 0) {
    report("the cards cannot be listed: %s", velgor::tools::startup_text().c_str());
    return kExitError;
  }
  if (cards == 0) std::printf("no cards\n");
  int rc = 0;
  for (int32_t card = 0; card < cards; ++card) {
    if (!print_card(card)) rc = kExitError;
  }
  return rc;
}

// Every control of the mixer's card; false when they could not be read (and said so).
bool read_controls(const Mixer& mixer, std::vector<Control>& out) {
  if (mixer.read_all(out)) return true;
  report("card %d: the controls could not be read from the driver", mixer.card());
  return false;
}

int cmd_list(const Mixer& mixer, const Args&) {
  std::vector<Control> controls;
  if (!read_controls(mixer, controls) || !still_there(mixer.card())) return kExitError;
  for (const Control& c : controls) print_control(c);
  return 0;
}

struct ControlName {
  std::string name;
  int32_t index = 0;
};

// NAME[,INDEX]: a trailing ",digits" is the control index.
std::optional<ControlName> parse_control_name(const std::string& arg) {
  ControlName out{arg, 0};
  const size_t comma = arg.rfind(',');
  if (comma != std::string::npos) {
    const std::string tail = arg.substr(comma + 1);
    if (const auto index = parse_integer(tail);
        index && tail.find_first_not_of("0123456789") == std::string::npos) {
      if (*index > INT32_MAX) return std::nullopt;
      out.name = arg.substr(0, comma);
      out.index = static_cast<int32_t>(*index);
    }
  }
  if (out.name.empty()) return std::nullopt;
  return out;
}

// Finds the control; on failure says why and returns nothing.
std::optional<Control> find_control(const Mixer& mixer, const ControlName& cn) {
  if (cn.name.size() >= SND_CTL_ELEM_ID_NAME_MAXLEN) {
    report("control '%s': names have at most %d characters", cn.name.c_str(),
           SND_CTL_ELEM_ID_NAME_MAXLEN - 1);
    return std::nullopt;
  }
  const int32_t id = velgor_get_id_by_name(mixer.card(), cn.name.c_str(), cn.index);
  if (id <= 0) {
    report(
        "control '%s',%d: no such control on card %d "
        "('velgor-ctl list' shows them)",
        cn.name.c_str(), cn.index, mixer.card());
    return std::nullopt;
  }
  Control c;
  if (!mixer.read(static_cast<uint32_t>(id), cn.name, static_cast<uint32_t>(cn.index), c)) {
    if (still_there(mixer.card())) {
      report("control '%s',%d: could not be read from the driver", cn.name.c_str(), cn.index);
    }
    return std::nullopt;
  }
  if (!still_there(mixer.card())) return std::nullopt;
  return c;
}

int cmd_get(const Mixer& mixer, const Args& args) {
  const auto cn = parse_control_name(args[0]);
  if (!cn) return usage_error("get needs NAME[,INDEX]");
  const auto c = find_control(mixer, *cn);
  if (!c) return kExitError;
  print_control(*c);
  return 0;
}

// One value given on the command line, as the number the library takes.
std::optional<int32_t> parse_value(const Control& c, const std::string& text, std::string& why) {
  if (c.info.type == SND_CTL_ELEM_TYPE_BOOLEAN) {
    if (text == "on" || text == "yes" || text == "true" || text == "unmute") return 1;
    if (text == "off" || text == "no" || text == "false" || text == "mute") return 0;
  }
  if (c.info.type == SND_CTL_ELEM_TYPE_ENUMERATED) {
    for (size_t i = 0; i < c.items.size(); ++i) {
      if (c.items[i] == text) return static_cast<int32_t>(i);
    }
  }
  const auto v = parse_integer(text);
  if (!v) {
    why = c.info.type == SND_CTL_ELEM_TYPE_ENUMERATED ? "is neither an item nor a number"
          : c.info.type == SND_CTL_ELEM_TYPE_BOOLEAN  ? "is not on, off or a number"
                                                      : "is not a number";
    return std::nullopt;
  }
  if (*v < INT32_MIN || *v > INT32_MAX) {
    why = "does not fit the 32 bits that the library sets";
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::string range_text(const Control& c) {
  char buf[96];
  switch (c.info.type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN:
    case SND_CTL_ELEM_TYPE_INTEGER:
      std::snprintf(buf, sizeof buf, "%d..%d", c.info.value.integer.min, c.info.value.integer.max);
      return buf;
    case SND_CTL_ELEM_TYPE_INTEGER64:
      std::snprintf(buf, sizeof buf, "%" PRId64 "..%" PRId64, c.info.value.integer64.min,
                    c.info.value.integer64.max);
      return buf;
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      std::snprintf(buf, sizeof buf, "items 0..%d",
                    static_cast<int>(c.info.value.enumerated.items) - 1);
      return buf;
    default: return "none";
  }
}

// Whether the control takes `v` at all (the library's own value check).
bool in_range(const Control& c, int32_t v) {
  switch (c.info.type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN:
    case SND_CTL_ELEM_TYPE_INTEGER:
      return v >= c.info.value.integer.min && v <= c.info.value.integer.max;
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      return v >= 0 && static_cast<uint32_t>(v) < c.info.value.enumerated.items;
    case SND_CTL_ELEM_TYPE_INTEGER64:
      return v >= c.info.value.integer64.min && v <= c.info.value.integer64.max;
    default: return false;
  }
}

// Only controls of numbers are set value by value. False when the control is
// not one (and said so).
bool settable(const Control& c, const char* what) {
  const int32_t type = c.info.type;
  if (type == SND_CTL_ELEM_TYPE_BOOLEAN || type == SND_CTL_ELEM_TYPE_INTEGER ||
      type == SND_CTL_ELEM_TYPE_ENUMERATED || type == SND_CTL_ELEM_TYPE_INTEGER64) {
    return true;
  }
  report("control '%s': a %s control is not set value by value", what, type_name(type));
  return false;
}

// VALUE[,VALUE...] as one number for each value of the control: the last one
// given fills the rest. Nothing when a value does not fit (and said so).
std::optional<std::vector<int32_t>> parse_values(const Control& c, const char* what,
                                                 const std::string& values_arg) {
  const std::vector<std::string> texts = split(values_arg, ',');
  const uint32_t count = shown_count(c.info);
  if (texts.size() > count) {
    report("control '%s': it has %u value%s, %zu given", what, count, count == 1 ? "" : "s",
           texts.size());
    return std::nullopt;
  }
  std::vector<int32_t> values;
  for (const std::string& text : texts) {
    std::string why;
    const auto v = parse_value(c, text, why);
    if (!v) {
      report("control '%s': value '%s' %s", what, text.c_str(), why.c_str());
      return std::nullopt;
    }
    values.push_back(*v);
  }
  while (values.size() < count) values.push_back(values.back());
  return values;
}

// Every value goes in one record and one request: other programs never see
// half of a change, and see it as one change.
bool write_values(const Mixer& mixer, const Control& c, const std::vector<int32_t>& values) {
  const char* what = c.name.c_str();
  snd_ctl_elem_value record = c.value;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!in_range(c, values[i])) {
      report("control '%s': value %d is outside %s", what, values[i], range_text(c).c_str());
      return false;
    }
    if (c.info.type == SND_CTL_ELEM_TYPE_INTEGER64) {
      const int64_t wide = values[i];
      std::memcpy(record.value.bytes + 8 * i, &wide, sizeof wide);
    } else {
      std::memcpy(record.value.bytes + 4 * i, &values[i], sizeof values[i]);
    }
  }
  if (const int32_t rc = velgor_mixer_put_ctl_val(mixer.card(), static_cast<int32_t>(c.numid),
                                                  &record);
      rc != 0) {
    report("control '%s': the values could not be set (%d)", what, rc);
    return false;
  }
  return true;
}

// The library does not report a refusal of the driver: reads the control back
// and prints it. False when a value is not what was written (and said so).
bool check_written(const Mixer& mixer, const ControlName& cn, const std::vector<int32_t>& values) {
  const auto after = find_control(mixer, cn);
  if (!after) return false;
  print_control(*after);
  const bool wide = after->info.type == SND_CTL_ELEM_TYPE_INTEGER64;
  for (uint32_t i = 0; i < values.size(); ++i) {
    const int32_t now = wide ? static_cast<int32_t>(velgor_value64_at(&after->value, i))
                             : velgor_value32_at(&after->value, i);
    if (now != values[i] || (wide && velgor_value64_at(&after->value, i) != values[i])) {
      report(
          "control '%s': value %u reads %d after writing %d: the driver "
          "refused it, or another program (a running quorvane, say) set it back",
          cn.name.c_str(), i, now, values[i]);
      return false;
    }
  }
  return true;
}

int cmd_set(const Mixer& mixer, const Args& args) {
  const auto cn = parse_control_name(args[0]);
  if (!cn) return usage_error("set needs NAME[,INDEX] VALUE[,VALUE...]");
  const auto c = find_control(mixer, *cn);
  if (!c || !settable(*c, cn->name.c_str())) return kExitError;
  const auto values = parse_values(*c, cn->name.c_str(), args[1]);
  if (!values || !write_values(mixer, *c, *values)) return kExitError;
  return check_written(mixer, *cn, *values) ? 0 : kExitError;
}

// Prints each control whose values differ between the two readings; returns
// how many did.
long print_changes(const std::vector<Control>& before, const std::vector<Control>& after) {
  long changes = 0;
  for (size_t i = 0; i < after.size() && i < before.size(); ++i) {
    const std::string was = values_text(before[i]);
    const std::string now = values_text(after[i]);
    if (was == now) continue;
    ++changes;
    std::printf("changed numid=%u,name='%s',index=%u values=%s was=%s\n", after[i].numid,
                after[i].name.c_str(), after[i].index, now.c_str(), was.c_str());
  }
  std::fflush(stdout);
  return changes;
}

int wait_for_changes(const Mixer& mixer, std::optional<long long> timeout_ms) {
  using clock = std::chrono::steady_clock;
  std::vector<Control> before;
  if (!read_controls(mixer, before)) return kExitError;
  const auto start = clock::now();
  long changes = 0;
  while (true) {
    int32_t slice = 60000;
    if (timeout_ms) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
      const long long left = *timeout_ms - elapsed;
      if (left <= 0) break;
      slice = static_cast<int32_t>(std::min<long long>(left, slice));
    }
    const int32_t rc = velgor_mixer_wait(mixer.card(), slice);
    if (rc == VELGOR_ETIMEDOUT) continue;
    if (rc == VELGOR_ENODEV) {
      report("%s", gone_text(mixer.card()).c_str());
      return kExitError;
    }
    if (rc < 0) {
      report(
          "card %d: the wait failed (%d): the driver stopped answering or "
          "went away; is velgor-driver running?",
          mixer.card(), rc);
      return kExitError;
    }
    std::vector<Control> after;
    if (!read_controls(mixer, after)) return kExitError;
    changes += print_changes(before, after);
    before = std::move(after);
  }
  std::printf("timeout after %lld ms, %ld change%s\n", *timeout_ms, changes,
              changes == 1 ? "" : "s");
  return 0;
}

int cmd_wait(const Mixer& mixer, const Args& args) {
  std::optional<long long> timeout;
  if (!args.empty()) {
    timeout = parse_integer(args[0]);
    if (!timeout || *timeout < 0) return usage_error("wait needs a timeout of 0 or more ms");
  }
  return wait_for_changes(mixer, timeout);
}

struct Command {
  const char* name;
  size_t min_args;
  size_t max_args;
  const char* wrong_count;  // the usage message when the arguments do not fit
  bool on_one_card;         // works on the card of -c, which must exist
  int (*run)(const Mixer&, const Args&);
};

const Command kCommands[] = {
    {"cards", 0, 0, "cards takes no arguments", false, cmd_cards},
    {"list", 0, 0, "list takes no arguments", true, cmd_list},
    {"get", 1, 1, "get needs NAME[,INDEX]", true, cmd_get},
    {"set", 2, 2, "set needs NAME[,INDEX] VALUE[,VALUE...]", true, cmd_set},
    {"wait", 0, 1, "wait takes at most one argument, MS", true, cmd_wait},
};

struct CommandLine {
  int32_t card = 0;
  std::string command;
  Args args;
};

const option kLongOptions[] = {
    {"card", required_argument, nullptr, 'c'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long refused, as the user wrote it. Only a long option is
// sure to be the last argument read: a short one may stand inside "-xyz".
std::string refused_option(const char* last_read) {
  if (optopt == 'h') return "--help takes no value";
  if (optopt == 0) {  // a long option: the name without "=VALUE"
    return "unknown option '" + std::string(last_read, std::strcspn(last_read, "=")) + "'";
  }
  return std::string("unknown option '-") + static_cast<char>(optopt) + "'";
}

// Reads the options, which stand before the command ('+'): the command's own
// arguments, a negative value among them, are never taken for options.
// Returns -1 to go on, else the exit status (the help was shown, or the
// command line is wrong and was reported).
int parse_command_line(int argc, char** argv, CommandLine& cl) {
  opterr = 0;  // the messages below say what is wrong in the tool's words
  int opt;
  while ((opt = getopt_long(argc, argv, "+:c:h", kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'h': std::fputs(kUsage, stdout); return 0;
      case 'c': {
        const auto v = parse_integer(optarg);
        if (!v || *v < 0 || *v > INT32_MAX) return usage_error("the card number must be 0 or more");
        cl.card = static_cast<int32_t>(*v);
        break;
      }
      case ':': return usage_error("-c needs a card number");
      default: return usage_error(refused_option(argv[optind - 1]).c_str());
    }
  }
  if (optind >= argc) return usage_error("no command given");
  cl.command = argv[optind];
  cl.args.assign(argv + optind + 1, argv + argc);
  // No options are read after the command, so a "--" there only marks that
  // the values after it are not options: it is not an argument.
  if (const auto dashes = std::find(cl.args.begin(), cl.args.end(), "--");
      dashes != cl.args.end()) {
    cl.args.erase(dashes);
  }
  return -1;
}

// The arguments do not fit the command. An option among them was meant for
// velgor-ctl, which reads options only before the command: says so.
int arguments_error(const Command& command, const Args& args) {
  for (const std::string& a : args) {
    if (a.size() > 1 && a[0] == '-' && !parse_integer(a)) {
      return usage_error((std::string(command.wrong_count) + " (options such as '" + a +
                          "' go before the command)")
                             .c_str());
    }
  }
  return usage_error(command.wrong_count);
}

int run(const CommandLine& cl) {
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (cl.command == c.name) command = &c;
  }
  if (!command) return usage_error(("unknown command '" + cl.command + "'").c_str());
  if (command->on_one_card && !check_card(cl.card)) return kExitError;
  if (cl.args.size() < command->min_args || cl.args.size() > command->max_args) {
    return arguments_error(*command, cl.args);
  }
  return command->run(Mixer(cl.card), cl.args);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine cl;
  if (const int rc = parse_command_line(argc, argv, cl); rc >= 0) return rc;

  // A refused library is the platform's failed load: nothing else can work.
  const char* reason = nullptr;
  if (velgor_startup_result(&reason) != 0) {
    report("the VELGOR library did not start: %s", reason ? reason : "no reason given");
    return kExitRefused;
  }
  return run(cl);
}
