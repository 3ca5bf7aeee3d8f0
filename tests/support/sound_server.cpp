/*
 * Runs a private PulseAudio or PipeWire server as child processes of the test. The constructor
 * checks the programs, fills the temporary directory, builds the children's environment in env_,
 * points this process's own clients at the server with setenv() and then calls start(), which
 * forks the daemons through spawn() and polls pactl until the null sink is the default. The pids
 * in daemons_ drive killing, restarting, freezing and thawing. The client variables belong to the
 * whole process, so two servers alive at once would overwrite each other's. SinkMonitor records
 * what the sink plays, and heard_from() lines that recording up with the sound sent.
 */
#include "sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#ifndef VELGOR_TEST_PIPEWIRE_ALSA_SCRIPT
#error "VELGOR_TEST_PIPEWIRE_ALSA_SCRIPT must name the script that provides PipeWire's ALSA plugins"
#endif
#ifndef VELGOR_TEST_PIPEWIRE_ALSA_DIR
#error "VELGOR_TEST_PIPEWIRE_ALSA_DIR must name where that script keeps them"
#endif

namespace velgor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine may be loaded.
constexpr auto kStartTimeout = 30s;

// What each server needs from this machine.
std::vector<std::string> programs_for(ServerKind kind) {
  // Full paths: the constructor tests them with access(), which searches no PATH, and start()
  // gives the same daemon paths to execve(), which searches none either.
  if (kind == ServerKind::pulseaudio) return {"/usr/bin/pulseaudio", "/usr/bin/pactl", "/usr/bin/parec"};
  return {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber", "/usr/bin/pipewire-pulse",
          "/usr/bin/pactl", "/usr/bin/parec"};
}

// Variables through which a client finds a sound server or alsa-lib its
// configuration: the user's must not lead anything here to their own.
bool names_a_server(const char* entry) {
  // An entry ending in "=" matches that one variable, one ending in "_" a whole family: "PULSE_"
  // drops PULSE_SERVER and PULSE_COOKIE alike, while "HOME=" leaves a variable such as HOMEPAGE in
  // place.
  static const char* const prefixes[] = {"HOME=", "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
                                         "XDG_DATA_HOME=", "DBUS_SESSION_BUS_ADDRESS=", "DISPLAY=",
                                         "WAYLAND_DISPLAY=", "PULSE_", "PIPEWIRE_", "ALSA_CONFIG_PATH="};
  for (const char* p : prefixes) {
    if (std::strncmp(entry, p, std::strlen(p)) == 0) return true;
  }
  return false;
}

void set_or_unset(const char* name, const std::string& value) {
  // An empty value removes the variable, since a client may treat one that is set but empty
  // differently from one that is absent.
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

// Whether the daemon `pid` ended; once it is reaped its number is forgotten
// (-1): the system gives it to the next process, which a signal meant for
// the daemon would then reach.
bool exited(pid_t& pid) {
  // Zero and negative numbers count as ended, which also keeps them away from kill(), where 0
  // means the process group and -1 every process that may be signalled.
  if (pid <= 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  // waitpid() gives 0 while the child still runs, so `pid` stays. ECHILD means there is no such
  // child left to wait for, which counts as ended too.
  if (r == pid || (r < 0 && errno == ECHILD)) pid = -1;
  return pid <= 0;
}

// Sends `signal`, then polls for up to 10 s so that the daemon can shut down by itself, and falls
// back to SIGKILL with a blocking wait. Either way the child is reaped and `pid` is -1 on return,
// so a second call does nothing.
void end(pid_t& pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  const auto deadline = Clock::now() + 10s;
  while (!exited(pid)) {
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// `owner` is the daemon expected to create `path`. Its death ends the wait early instead of using
// up the whole timeout, and exited() then writes -1 through the reference into bus_ or the
// daemons_ entry.
bool wait_for_file(const std::string& path, pid_t& owner) {
  const auto deadline = Clock::now() + kStartTimeout;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > deadline || exited(owner)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// PipeWire's device that takes 48 kHz only.
constexpr const char* kFixedRateAlsaName = "velgor_48k";

// The variables this process points its clients with while a server lives.
const char* const kClientVariables[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PIPEWIRE_RUNTIME_DIR",
                                        "PIPEWIRE_REMOTE", "ALSA_CONFIG_PATH"};

}  // namespace

const char* server_name(ServerKind kind) { return kind == ServerKind::pulseaudio ? "PulseAudio" : "PipeWire"; }

SoundServer::SoundServer(ServerKind kind) : kind_(kind) {
  for (const std::string& p : programs_for(kind)) {
    if (::access(p.c_str(), X_OK) != 0) {
      // Goes on after the first miss, so that one message names every program to install.
      missing_ += std::string(missing_.empty() ? "" : ", ") + p;
    }
  }
  if (!missing_.empty()) {
    missing_ = std::string(server_name(kind)) + " skipped: " + missing_ + " not installed (scripts/deps.sh test)";
    // Returns before any variable of this process is changed; the destructor relies on a non-empty
    // missing_ to know that.
    return;
  }
  const std::string d = dir_.path();
  if (kind == ServerKind::pipewire) {
    const ProgramResult plugins =
        run_program({"/bin/bash", VELGOR_TEST_PIPEWIRE_ALSA_SCRIPT, VELGOR_TEST_PIPEWIRE_ALSA_DIR}, "", 300);
    if (plugins.exit_code() != 0) {
      missing_ = std::string("PipeWire skipped: ") + (plugins.err.empty() ? "cannot run the plugin script" : plugins.err);
      return;
    }
    // The plugins' configuration, and a device that PipeWire's plugin
    // offers at 48 kHz only.
    alsa_config_ = d + "/asound.conf";
    // The script's first output line goes between angle brackets, alsa-lib's syntax for including
    // another configuration file. Without a newline find() gives npos and the whole output is
    // taken.
    std::ofstream(alsa_config_) << "<" << plugins.out.substr(0, plugins.out.find('\n')) << ">\n"
                                << "pcm." << kFixedRateAlsaName << " { type pipewire rate 48000 }\n"
                                << "ctl." << kFixedRateAlsaName << " { type pipewire }\n";
  }

  for (const char* sub : {"/run", "/home", "/config", "/state", "/data"}) {
    std::filesystem::create_directory(d + sub);
  }
  // The XDG convention wants the runtime directory accessible to its owner only.
  std::filesystem::permissions(d + "/run", std::filesystem::perms::owner_all);
  for (char** e = environ; *e; ++e) {
    if (!names_a_server(*e)) env_.emplace_back(*e);
  }
  // Each name added here was filtered out by names_a_server() above, so the private value is not
  // competing with an inherited one.
  for (const std::string& v : {"HOME=" + d + "/home", "XDG_RUNTIME_DIR=" + d + "/run", "XDG_CONFIG_HOME=" + d + "/config",
                               "XDG_STATE_HOME=" + d + "/state", "XDG_DATA_HOME=" + d + "/data",
                               "PULSE_RUNTIME_PATH=" + d + "/run/pulse", "PULSE_STATE_PATH=" + d + "/state/pulse",
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + d + "/run/bus"}) {
    env_.push_back(v);
  }
  // Clients never start a server of their own, also once this one is gone.
  std::ofstream(d + "/client.conf") << "autospawn = no\n";
  if (kind == ServerKind::pipewire) {
    // PipeWire merges the fragments in this directory under XDG_CONFIG_HOME with its main
    // configuration, so the null devices are added without replacing the rest. The sink's node
    // name must equal kSinkName, which wait_ready() looks for.
    std::filesystem::create_directories(d + "/config/pipewire/pipewire.conf.d");
    std::ofstream(d + "/config/pipewire/pipewire.conf.d/velgor.conf") <<
        R"(context.objects = [
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = velgor_sink media.class = Audio/Sink
             audio.format = S16LE audio.rate = 48000 audio.channels = 2 audio.position = [ FL FR ] } }
  { factory = adapter
    args = { factory.name = support.null-audio-sink node.name = velgor_source media.class = Audio/Source/Virtual
             audio.format = S16LE audio.rate = 48000 audio.channels = 2 audio.position = [ FL FR ] } }
]
)";
  }

  // Must agree with where the server listens: PulseAudio gets its socket path as a module argument
  // in start(), while pipewire-pulse puts its own under XDG_RUNTIME_DIR.
  const std::string pulse_socket = kind == ServerKind::pulseaudio ? d + "/native" : d + "/run/pulse/native";
  ::setenv("PULSE_SERVER", ("unix:" + pulse_socket).c_str(), 1);
  ::setenv("PULSE_CLIENTCONFIG", (d + "/client.conf").c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  // For PulseAudio the value is empty, and so is alsa_config_, so both variables are removed and
  // alsa-lib reads its usual configuration.
  set_or_unset("PIPEWIRE_RUNTIME_DIR", kind == ServerKind::pipewire ? d + "/run" : "");
  set_or_unset("ALSA_CONFIG_PATH", alsa_config_);
  // Comes last because pactl, run by wait_ready(), finds the server through the variables set
  // above.
  ready_ = start();
}

SoundServer::~SoundServer() {
  // A stopped process does not act on SIGTERM until it continues; without this, ending a frozen
  // server would take the full 10 s per daemon and finish with SIGKILL.
  thaw();
  // In reverse order, so that the session manager and the pulse server go before the PipeWire
  // daemon they are connected to, and the bus goes last.
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) end(*it, SIGTERM);
  end(bus_, SIGTERM);
  if (!missing_.empty()) return;
  for (const char* v : kClientVariables) ::unsetenv(v);
}

pid_t SoundServer::spawn(const std::vector<std::string>& argv, const std::string& log_name) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = env_;
  // These arrays point into `args` and `env`, which must not change after this. Everything that
  // allocates is done before fork(), because in a process with several threads the child may only
  // make async-signal-safe calls until it runs the program.
  std::vector<char*> cargs, cenv;
  for (std::string& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string log_file = dir_.path() + "/" + log_name + ".log";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Appends, so the output of a restarted daemon follows that of the killed one in the same log.
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execve(cargs[0], cargs.data(), cenv.data());
    // Reached only when execve() failed. The text lands in the daemon's log through descriptor 2,
    // and _exit() leaves without running the exit handlers copied from the test process.
    static const char failed[] = "cannot run the program\n";
    (void)!::write(2, failed, sizeof failed - 1);
    ::_exit(127);
  }
  // A positive pid proves only that fork() worked. A program that could not be run shows up later
  // as an exited child, in wait_for_file() or wait_ready().
  return pid;
}

bool SoundServer::start() {
  const std::string d = dir_.path();
  // Records the pid at once, so that a daemon is still ended by kill_now() or the destructor when
  // a later step of the start fails.
  auto started = [&](pid_t pid) {
    if (pid > 0) daemons_.push_back(pid);
    return pid > 0;
  };
  if (kind_ == ServerKind::pulseaudio) {
    // With -n PulseAudio skips its default start-up script and loads just the modules named here,
    // which leaves velgor_sink as the sink to become the default.
    return started(spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                          "--disable-shm=yes", "--log-target=stderr", "--log-level=error", "-L",
                          "module-native-protocol-unix socket=" + d + "/native auth-anonymous=1", "-L",
                          "module-null-sink sink_name=velgor_sink rate=48000 channels=2 format=s16le", "-L",
                          "module-null-source source_name=velgor_source rate=48000 channels=2 format=s16le"},
                         "pulseaudio")) &&
           wait_ready();
  }
  // On a restart the bus is normally still running, since kill_now() ends only what is in
  // daemons_.
  if (bus_ <= 0) {
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--address=unix:path=" + d + "/run/bus", "--nofork",
                  "--nopidfile"},
                 "dbus");
    if (bus_ <= 0 || !wait_for_file(d + "/run/bus", bus_)) return false;
  }
  // What a killed daemon left; the session manager and the pulse server
  // connect once the daemon listens anew.
  std::filesystem::remove(d + "/run/pipewire-0");
  // daemons_.back() is the pid that started() has just stored; the || keeps it from being read
  // when the spawn failed.
  if (!started(spawn({"/usr/bin/pipewire"}, "pipewire")) || !wait_for_file(d + "/run/pipewire-0", daemons_.back())) {
    return false;
  }
  return started(spawn({"/usr/bin/wireplumber"}, "wireplumber")) &&
         started(spawn({"/usr/bin/pipewire-pulse"}, "pipewire-pulse")) && wait_ready();
}

// Answers on the PulseAudio protocol with its null sink the default: the
// ALSA control plugins move the default sink's volume.
bool SoundServer::wait_ready() {
  const auto deadline = Clock::now() + kStartTimeout;
  while (Clock::now() < deadline) {
    // A dead daemon ends the wait at once. Its entry becomes -1, which the signalling loops below
    // skip.
    for (pid_t& pid : daemons_) {
      if (exited(pid)) return false;
    }
    const ProgramResult info = pactl({"info"});
    // The newline makes the name match to its end. A successful answer alone is not enough: the
    // pulse server may reply before a default sink has been chosen.
    if (info.exit_code() == 0 && info.out.find(std::string("Default Sink: ") + kSinkName + "\n") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void SoundServer::kill_now() {
  // Signals all of them before waiting for the first, so that the others get little time to react
  // to one's death. SIGKILL also ends processes stopped by freeze().
  for (const pid_t pid : daemons_) {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  for (const pid_t pid : daemons_) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  // The pids are reaped by now and may be given to other processes, so they must not be signalled
  // again.
  daemons_.clear();
  ready_ = false;
}

// Reuses the directories, configuration and env_ that the constructor prepared, so it needs a
// server whose missing() is empty.
bool SoundServer::restart() {
  kill_now();
  ready_ = start();
  return ready_;
}

// The sockets stay open while the processes are stopped, so a client may still connect but gets no
// answer. The session bus keeps running.
void SoundServer::freeze() {
  for (const pid_t pid : daemons_) {
    if (pid > 0) ::kill(pid, SIGSTOP);
  }
}

void SoundServer::thaw() {
  for (const pid_t pid : daemons_) {
    if (pid > 0) ::kill(pid, SIGCONT);
  }
}

std::string SoundServer::alsa_name() const { return kind_ == ServerKind::pulseaudio ? "pulse" : "pipewire"; }

std::string SoundServer::fixed_rate_card() const {
  return kind_ == ServerKind::pipewire ? std::string("alsa:") + kFixedRateAlsaName : "";
}

std::string SoundServer::log() const {
  std::stringstream s;
  for (const char* name : {"pulseaudio", "dbus", "pipewire", "wireplumber", "pipewire-pulse"}) {
    std::ifstream in(dir_.path() + "/" + name + ".log");
    if (in) s << "--- " << name << ":\n" << in.rdbuf();
  }
  return s.str();
}

ProgramResult SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, "", 20);
}

// `timeout` ends the recorder after `seconds`, which is what bounds the recording. seconds_ is
// declared after parec_ and so not yet set when the command is built, hence the parameter there.
SinkMonitor::SinkMonitor(const SoundServer& server, std::string file, int seconds)
    : file_(std::move(file)),
      parec_({"/usr/bin/timeout", std::to_string(seconds), "/usr/bin/parec", "--latency-msec=10", "-d",
              std::string(kSinkName) + ".monitor", "--format=s16le", "--rate=48000", "--channels=2", "--raw"},
             file_),
      seconds_(seconds) {
  const auto give_up = Clock::now() + 10s;
  // A listed source output means that a recording stream exists, so sound played from here on is
  // captured. After 10 s, or if the recorder did not start, the constructor returns all the same.
  while (parec_.started() && server.pactl({"list", "short", "source-outputs"}).out.empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<int16_t> SinkMonitor::samples() {
  parec_.wait(std::chrono::seconds(seconds_ + 10));
  std::ifstream in(file_, std::ios::binary);
  const std::string raw(std::istreambuf_iterator<char>(in), {});
  // Samples are interleaved, left then right. Half a sample at the end is dropped: 7 bytes give 3
  // samples.
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

std::string sink_comparison_unreliable(ServerKind kind) {
#if defined(__SANITIZE_THREAD__)
  if (kind == ServerKind::pipewire) {
    return "under ThreadSanitizer PipeWire's plugin misses its first cycles and PipeWire drops those late buffers; "
           "what PipeWire's sink hears is compared in the other builds";
  }
#endif
  (void)kind;
  return "";
}

std::optional<std::pair<size_t, size_t>> heard_from(const std::vector<int16_t>& heard,
                                                   const std::vector<int16_t>& sound) {
  size_t first = 0;
  while (first < heard.size() && heard[first] == 0) ++first;
  // Steps back to the left sample of the frame: a first non-zero sample at index 5 gives 4. Both
  // results are sample indexes, not frames.
  first -= first % 2;
  // Also covers a silent or empty recording, where no non-zero sample was found.
  if (first + 32 >= heard.size()) return std::nullopt;
  // Compares 32 samples, 16 stereo frames, exactly and at even offsets within the first tenth of
  // `sound`: of 9600 samples, `at` runs up to 928. The earliest match wins, so a sound that
  // repeats within that tenth may be placed a period too early.
  for (size_t at = 0; at + 32 <= sound.size() / 10; at += 2) {
    if (std::equal(sound.begin() + ptrdiff_t(at), sound.begin() + ptrdiff_t(at + 32), heard.begin() + ptrdiff_t(first))) {
      return std::pair{first, at};
    }
  }
  return std::nullopt;
}

}  // namespace velgor::testing
