// velgor-driver: serves emulated sound cards and the machine's own ALSA
// devices to the VELGOR library over the device socket "ALSA32$".

#include <getopt.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/card_model.h"
#include "core/config.h"
#include "host/alsa_card.h"
#include "host/card_thread.h"
#include "service/activation.h"
#include "service/card_lookup.h"
#include "service/server.h"

namespace {

// A printf format: the defaults it names are filled in from the driver's own.
constexpr const char* kUsage = R"(Usage: velgor-driver [OPTION]...
Serves sound cards to programs using the VELGOR library: emulated ones from
card files, and the machine's own through ALSA.

The socket is $VELGOR_DEVICE, else $XDG_RUNTIME_DIR/ALSA32$, else
/tmp/velgor-<uid>/ALSA32$ (its directory is created with mode 0700). When a
driver already answers on that socket, velgor-driver says so and exits with
status 0; a stale socket file is replaced. Started by systemd through
velgor-driver.socket (socket activation), it serves the socket it is given
and leaves it in place at the end.

Options (a value may also be given as --OPTION=VALUE):
  --socket PATH          serve on PATH instead
  --card FILE|NAME       serve the card described by the JSON card FILE, or
                         the installed card NAME (emu10k1, audigy2, ymf744,
                         ...: NAME.json in share/velgor/cards)
  --card alsa:NAME       serve the ALSA device NAME (hw:0, default, pulse,
                         pipewire, ...): its controls, their changes made
                         by other programs, and its PCM devices
  --host-cards           serve every card ALSA lists, as alsa:hw:N
                         (each --card and --host-cards adds cards, numbered
                         in order; without any, the built-in card is served)
  --driver-version N     report version N (default %d)
  --fault CODE=transport make function CODE fail at the transport
  --fault CODE=RESULT    make function CODE answer RESULT without doing it
                         (in its out word or result word; a code with neither
                         is answered without being done); repeatable, one
                         per CODE; either may be followed by ",stream=ID"
                         (only requests naming stream ID), ",after=N" (the
                         first N matching requests are done as usual) and
                         ",times=N" (the fault applies N times, then is gone)
  --idle-timeout S       close a connection silent for S seconds (default
                         %lld), unless a request of it waits or it holds streams
  --log FILE             append one line per request: code, parameters, result
  --clock real|free      real (default): streams play at their rate;
                         free: streams drain at once (tests, benchmarks)
  --record-dir DIR       write each playback stream to
                         DIR/card<C>-pcm<I>-<NNNN>.wav: C is the card, I the PCM
                         instance, NNNN counts the streams opened since the
                         driver started (0001, 0002, ...); the file is written
                         as the card plays it (after its volumes and switches),
                         valid while it grows and complete at close
  --output alsa:NAME     also play the cards' output on the ALSA device NAME
  --capture-file WAV     capture streams read this 16-bit WAV file's samples
                         (at the stream's own rate; channels repeat when the
                         stream has more), then silence; without it they
                         read a 440 Hz test tone
  --help                 show this help and exit

Exit status: 0 after SIGTERM or SIGINT, or when a driver already runs;
2 for bad options, card files or ALSA devices that cannot be opened; 1 when
the socket cannot be served.
)";

// Never returns, so callers can check a value, call this and go on below as if the value were
// good, with no else branch. Status 2 is shared with the failures in load_cards().
[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "velgor-driver: %s\nTry 'velgor-driver --help'.\n", msg.c_str());
  std::exit(2);
}

// kUsage is itself the printf format, so the arguments must follow its conversions in order and
// type: %d for the version, then %lld for the idle seconds. A literal percent sign added to that
// text has to be written as %%.
void print_help() {
  using velgor::driver::Config;
  using velgor::driver::ServerOptions;
  // The cast drops any fraction of a second, so a default of 2500 ms would be shown as 2.
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(ServerOptions{}.idle_timeout);
  std::printf(kUsage, Config{}.driver_version, static_cast<long long>(idle.count()));
}

// What the command line asks for.
struct Options {
  velgor::driver::Config config;
  velgor::driver::ServerOptions where = velgor::driver::default_socket();
  // Kept apart from the path, since `where` holds a default path from the start and could not show
  // whether --socket was given. serve() needs to know when it also receives an activated socket.
  bool socket_given = false;
  std::vector<std::string> card_args;  // card files and alsa:NAME, in card order
};

// The whole string must be one decimal number. "12x" fails because `end` stops at the x, and
// 4294967296 fits a 64-bit long but fails the INT32_MAX check. The empty string needs its own
// test: strtol turns it into 0 with `end` already at the terminator.
int32_t parse_version(const std::string& v) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long n = std::strtol(v.c_str(), &end, 10);
  if (v.empty() || *end || errno || n < INT32_MIN || n > INT32_MAX) {
    usage_error("--driver-version wants a number, got \"" + v + "\"");
  }
  return int32_t(n);
}

std::chrono::milliseconds parse_idle_timeout(const std::string& v) {
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(v.c_str(), &end);
  // The lower bound is written as a negated >= so that "nan", which strtod accepts, is refused
  // too: comparisons with NaN are false, and a plain `seconds < 0.01` would let it through.
  if (v.empty() || *end || errno || !(seconds >= 0.01) || seconds > 86400) {
    usage_error("--idle-timeout wants seconds from 0.01 to 86400, got \"" + v + "\"");
  }
  // Adding 0.5 rounds to the nearest millisecond: 0.0126 s gives 12.6, then 13.1, cut to 13. The
  // range check above keeps the result between 10 and 86,400,000.
  return std::chrono::milliseconds(int64_t(seconds * 1000 + 0.5));
}

// Values start at 256, above the character codes, so that a long option cannot be confused with
// the 'h', ':' or '?' that getopt_long also returns.
enum Flag : int {
  kSocket = 256, kCard, kHostCards, kDriverVersion, kFault, kIdleTimeout, kLog, kClock, kRecordDir,
  kOutput, kCaptureFile,
};

// With a null flag pointer, getopt_long returns the last column, which take_option() switches on.
// --help returns 'h' and so shares its handling with -h. The row of zeros ends the table and must
// stay last.
constexpr option kLongOptions[] = {
    {"socket", required_argument, nullptr, kSocket},
    {"card", required_argument, nullptr, kCard},
    {"host-cards", no_argument, nullptr, kHostCards},
    {"driver-version", required_argument, nullptr, kDriverVersion},
    {"fault", required_argument, nullptr, kFault},
    {"idle-timeout", required_argument, nullptr, kIdleTimeout},
    {"log", required_argument, nullptr, kLog},
    {"clock", required_argument, nullptr, kClock},
    {"record-dir", required_argument, nullptr, kRecordDir},
    {"output", required_argument, nullptr, kOutput},
    {"capture-file", required_argument, nullptr, kCaptureFile},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// One option and its value into `o`.
void take_option(int flag, const std::string& value, Options& o) {
  using namespace velgor::driver;
  // There is no case for 'h', ':' or '?', because parse_options() deals with them first. Options
  // that set a single value may be repeated, and the last one wins.
  switch (flag) {
    case kSocket:
      o.where.socket_path = value;
      // Keeps the server from creating the socket's directory or tightening its mode, which it
      // does only for the default location.
      o.where.default_location = false;
      o.socket_given = true;
      break;
    case kCard: o.card_args.push_back(value); break;
    // The names are expanded here, at the option's own place, to keep the card numbers in
    // command-line order. With two host cards, "--card a.json --host-cards --card b.json" makes
    // a.json card 0, the host cards 1 and 2, and b.json 3. An empty list is only a warning.
    case kHostCards: {
      const auto names = host_card_names();
      if (names.empty()) std::fprintf(stderr, "velgor-driver: --host-cards: ALSA lists no sound card\n");
      for (const auto& name : names) o.card_args.push_back("alsa:" + name);
      break;
    }
    case kDriverVersion: o.config.driver_version = parse_version(value); break;
    case kFault:
      try {
        const auto [code, fault] = parse_fault(value);
        // Assigning by code means that a later --fault for the same code replaces the earlier one.
        o.config.faults[code] = fault;
      } catch (const std::invalid_argument& e) {
        usage_error(e.what());
      }
      break;
    case kIdleTimeout: o.where.idle_timeout = parse_idle_timeout(value); break;
    case kLog: o.config.log_path = value; break;
    case kClock:
      if (value == "real") o.config.clock = ClockMode::Real;
      else if (value == "free") o.config.clock = ClockMode::Free;
      else usage_error("--clock wants real or free, got \"" + value + "\"");
      break;
    case kRecordDir: o.config.record_dir = value; break;
    case kOutput:
      // rfind with position 0 matches only at the start of the string. Size 5 is the bare "alsa:"
      // with no name after it. The value is stored with its prefix, which the server cuts off when
      // it binds.
      if (value.rfind("alsa:", 0) != 0 || value.size() == 5) {
        usage_error("--output wants alsa:NAME, got \"" + value + "\"");
      }
      o.config.output = value;
      break;
    case kCaptureFile: o.config.capture_file = value; break;
  }
}

// The command line, or an exit: status 0 after --help, 2 for a bad option.
Options parse_options(int argc, char** argv) {
  Options o;
  opterr = 0;  // our own messages
  // The leading ':' in the short options makes getopt_long return ':' for a missing value instead
  // of '?', so the two mistakes get different messages.
  for (int flag; (flag = ::getopt_long(argc, argv, ":h", kLongOptions, nullptr)) != -1;) {
    const std::string given = argv[optind - 1];
    if (flag == 'h') {
      print_help();
      // Help takes effect as soon as it is reached: options after it are not looked at, and no
      // card has been opened yet.
      std::exit(0);
    }
    if (flag == ':') usage_error(given.substr(0, given.find('=')) + " needs a value");
    if (flag == '?') usage_error("unknown option \"" + given + "\"");
    // Refuses forms such as "--log=", so take_option() sees an empty value only for options that
    // take none.
    if (optarg && !*optarg) usage_error(given.substr(0, given.find('=')) + " needs a value");
    take_option(flag, optarg ? optarg : "", o);
  }
  // getopt_long moves plain words behind the options, so whatever remains from optind on belongs
  // to no option. The first such word is reported.
  if (optind < argc) usage_error("unknown option \"" + std::string(argv[optind]) + "\"");
  return o;
}

// Opens the cards asked for (the built-in one without any): 0, or the exit status.
int load_cards(Options& o) {
  using namespace velgor::driver;
  try {
    // The order of the pushes decides the card numbers. The first card that cannot be loaded ends
    // the start with status 2; the remaining ones are not tried.
    for (const auto& arg : o.card_args) {
      if (arg.rfind("alsa:", 0) == 0) {
        if (arg.size() == 5) usage_error("--card alsa:NAME needs a NAME, such as alsa:default");
        o.config.models.push_back(open_alsa_card(arg.substr(5)));
      } else {
        o.config.models.push_back(std::make_shared<EmulatedCard>(load_card_file(find_card_file(arg))));
      }
    }
  } catch (const CardError& e) {
    std::fprintf(stderr, "velgor-driver: %s\n", e.what());
    return 2;
  } catch (const HostCardError& e) {
    std::fprintf(stderr, "velgor-driver: %s\nIs the sound server running? 'aplay -L' lists the ALSA names.\n",
                 e.what());
    return 2;
  }
  // Reached with an empty list only when no card was asked for, since a failed card has already
  // returned above.
  if (o.config.models.empty()) o.config.models.push_back(std::make_shared<EmulatedCard>(default_card()));
  return 0;
}

// "  card N: NAME (driver ..., N controls, N PCM instances)" for each card.
std::string served_cards(const velgor::driver::Config& config) {
  std::string served;
  for (size_t i = 0; i < config.models.size(); ++i) {
    const velgor::driver::Card& c = config.models[i]->card();
    served += "  card " + std::to_string(i) + ": " + c.name + " (driver \"" + c.driver + "\", " +
              std::to_string(c.controls.size()) + " controls, " + std::to_string(c.pcms.size()) +
              " PCM instances)\n";
  }
  return served;
}

// Binds and serves until a signal ends it: the exit status.
int serve(Options& o) {
  using namespace velgor::driver;
  // Built before the configuration is moved into the server, because o.config can no longer be
  // relied on after that.
  const std::string served = served_cards(o.config);
  try {
    o.where.activated_fd = activated_socket();
    // The server replaces its path with the one the activated socket is bound to, so a path from
    // --socket would be silently ignored.
    if (o.where.activated_fd >= 0 && o.socket_given) {
      usage_error("--socket with a socket handed over by socket activation; drop one of them");
    }
    // The configuration is moved but `where` is copied, so o.where can still be read below.
    Server server(std::move(o.config), o.where);
    if (server.bind() == 1) {
      std::printf("velgor-driver: a driver already answers on %s; using that one.\n", o.where.socket_path.c_str());
      return 0;
    }
    // The path is asked of the server, since bind() may have changed its own copy to that of the
    // activated socket, while o.where keeps the earlier one.
    std::printf("velgor-driver: serving %s%s\n%s", server.socket_path().c_str(),
                o.where.activated_fd >= 0 ? " (socket activation)" : "", served.c_str());
    // Output to a pipe or file is buffered, and run() blocks until a signal, so without the flush
    // a waiting parent would not see this message.
    std::fflush(stdout);
    server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velgor-driver: %s\n", e.what());
    return 1;
  }
  // The server let go of its cards and outputs: their threads finish what
  // was handed to them (an output's last frames) before the process ends.
  CardThread::wait_for_all(std::chrono::steady_clock::now() + CardThread::kCallDeadline);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  // Cards are opened before the socket is touched, so a bad card leaves a running driver's socket
  // alone. It also means that a start which then finds a live driver has already opened its cards.
  if (const int status = load_cards(options); status != 0) return status;
  return serve(options);
}
