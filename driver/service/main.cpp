// velgor-driver: serves emulated sound cards and the machine's own ALSA
// devices to the VELGOR library over the device socket "ALSA32$".

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "core/card_model.h"
#include "core/config.h"
#include "host/alsa_card.h"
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

Options:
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

[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "velgor-driver: %s\nTry 'velgor-driver --help'.\n", msg.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velgor::driver;
  Config config;
  ServerOptions where = default_socket();
  bool socket_given = false;
  std::vector<std::string> card_args;  // card files and alsa:NAME, in card order
  std::chrono::milliseconds idle_timeout = where.idle_timeout;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage_error(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::printf(kUsage, Config{}.driver_version,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                             ServerOptions{}.idle_timeout)
                                             .count()));
      return 0;
    } else if (arg == "--socket") {
      where = {value(), false};
      socket_given = true;
    } else if (arg == "--card") {
      card_args.push_back(value());
    } else if (arg == "--host-cards") {
      const auto names = host_card_names();
      if (names.empty()) std::fprintf(stderr, "velgor-driver: --host-cards: ALSA lists no sound card\n");
      for (const auto& name : names) card_args.push_back("alsa:" + name);
    } else if (arg == "--driver-version") {
      const std::string v = value();
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || errno || n < INT32_MIN || n > INT32_MAX) {
        usage_error("--driver-version wants a number, got \"" + v + "\"");
      }
      config.driver_version = int32_t(n);
    } else if (arg == "--fault") {
      try {
        const auto [code, fault] = parse_fault(value());
        config.faults[code] = fault;
      } catch (const std::invalid_argument& e) {
        usage_error(e.what());
      }
    } else if (arg == "--idle-timeout") {
      const std::string v = value();
      char* end = nullptr;
      errno = 0;
      const double seconds = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || errno || !(seconds >= 0.01) || seconds > 86400) {
        usage_error("--idle-timeout wants seconds from 0.01 to 86400, got \"" + v + "\"");
      }
      idle_timeout = std::chrono::milliseconds(int64_t(seconds * 1000 + 0.5));
    } else if (arg == "--log") {
      config.log_path = value();
    } else if (arg == "--clock") {
      const std::string v = value();
      if (v == "real") config.clock = ClockMode::Real;
      else if (v == "free") config.clock = ClockMode::Free;
      else usage_error("--clock wants real or free, got \"" + v + "\"");
    } else if (arg == "--record-dir") {
      config.record_dir = value();
    } else if (arg == "--output") {
      config.output = value();
      if (config.output.rfind("alsa:", 0) != 0 || config.output.size() == 5) {
        usage_error("--output wants alsa:NAME, got \"" + config.output + "\"");
      }
    } else if (arg == "--capture-file") {
      config.capture_file = value();
    } else {
      usage_error("unknown option \"" + std::string(arg) + "\"");
    }
  }

  try {
    for (const auto& arg : card_args) {
      if (arg.rfind("alsa:", 0) == 0) {
        if (arg.size() == 5) usage_error("--card alsa:NAME needs a NAME, such as alsa:default");
        config.models.push_back(open_alsa_card(arg.substr(5)));
      } else {
        config.models.push_back(std::make_shared<EmulatedCard>(load_card_file(find_card_file(arg))));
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
  if (config.models.empty()) config.models.push_back(std::make_shared<EmulatedCard>(default_card()));

  std::string served;
  for (size_t i = 0; i < config.models.size(); ++i) {
    const Card& c = config.models[i]->card();
    served += "  card " + std::to_string(i) + ": " + c.name + " (driver \"" + c.driver + "\", " +
              std::to_string(c.controls.size()) + " controls, " + std::to_string(c.pcms.size()) +
              " PCM instances)\n";
  }

  where.idle_timeout = idle_timeout;
  try {
    where.activated_fd = activated_socket();
    if (where.activated_fd >= 0 && socket_given) {
      usage_error("--socket with a socket handed over by socket activation; drop one of them");
    }
    Server server(std::move(config), where);
    if (server.bind() == 1) {
      std::printf("velgor-driver: a driver already answers on %s; using that one.\n",
                  where.socket_path.c_str());
      return 0;
    }
    std::printf("velgor-driver: serving %s%s\n%s", server.socket_path().c_str(),
                where.activated_fd >= 0 ? " (socket activation)" : "", served.c_str());
    std::fflush(stdout);
    server.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velgor-driver: %s\n", e.what());
    return 1;
  }
  return 0;
}
