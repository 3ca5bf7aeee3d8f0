// Headless sound servers for the host-card tests, each in a private runtime
// directory with private config and state, so that the user's own sound
// setup is never touched:
//   PulseAudio  pulseaudio, reached through alsa-lib's `pulse` plugins
//   PipeWire    pipewire + WirePlumber + pipewire-pulse on a session bus of
//               its own, reached through PipeWire's own ALSA plugins
// Both have a null sink "velgor_sink" and a null source "velgor_source",
// 48 kHz stereo 16-bit, and speak the PulseAudio protocol (pactl, parec).
// While one lives, this process's environment points alsa-lib, pactl and
// parec (and the programs the test starts) at it and at nothing else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace velgor::testing {

enum class ServerKind { pulseaudio, pipewire };

// "PulseAudio", "PipeWire": for test names and messages.
const char* server_name(ServerKind kind);

inline constexpr const char* kSinkName = "velgor_sink";
inline constexpr const char* kSourceName = "velgor_source";

class SoundServer {
 public:
  explicit SoundServer(ServerKind kind);  // starts it
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ServerKind kind() const { return kind_; }
  // Not empty when something it needs is not on this machine: then it was
  // not started, and this says which server and what is missing.
  const std::string& missing() const { return missing_; }
  // It runs and answers, its sink the default. When false, `log()` says why.
  bool ready() const { return ready_; }
  std::string log() const;

  // The ALSA name the driver opens it by ("pulse", "pipewire") and the
  // driver's card argument for it ("alsa:pulse").
  std::string alsa_name() const;
  std::string card() const { return "alsa:" + alsa_name(); }
  // The driver's card argument for a device of this server that takes
  // 48 kHz only, so that the library converts every other rate itself;
  // empty where the server's ALSA plugin cannot be held to one rate
  // (PulseAudio's takes every rate and converts in the server).
  std::string fixed_rate_card() const;

  ProgramResult pactl(const std::vector<std::string>& args) const;

  // Ends the server at once, as a crash would (for PipeWire: the daemon,
  // then its session manager and pulse server).
  void kill_now();
  // Starts it again on the same sockets after kill_now(); true once it
  // answers again.
  bool restart();
  // Stops its processes where they are, as a server that hangs, and lets
  // them go on.
  void freeze();
  void thaw();

 private:
  bool start();
  bool wait_ready();
  pid_t spawn(const std::vector<std::string>& argv, const std::string& log_name);

  ServerKind kind_;
  TempDir dir_;
  std::string missing_;
  std::string alsa_config_;  // PipeWire: the private ALSA configuration
  std::vector<std::string> env_;  // the servers' environment
  pid_t bus_ = -1;                // PipeWire's session bus, kept over restarts
  std::vector<pid_t> daemons_;    // in the order they were started
  bool ready_ = false;
};

// What the sink plays, recorded from its monitor (16-bit stereo 48 kHz) into
// `file` for `seconds`; made once the recorder listens.
class SinkMonitor {
 public:
  SinkMonitor(const SoundServer& server, std::string file, int seconds);
  // Once the recording has ended.
  std::vector<int16_t> samples();

 private:
  std::string file_;
  BackgroundProgram parec_;
  int seconds_;
};

// Why what `kind`'s sink hears cannot be compared sample for sample in this
// build, or "". PipeWire plays a cycle on without a client that has not
// finished it, and the buffer that client then hands in late is dropped:
// the sink hears a quantum less. Under ThreadSanitizer PipeWire's own ALSA
// plugin, run in the driver, takes milliseconds a cycle (tens of
// microseconds otherwise), and its first cycles outlast the 256-frame
// quantum the sink's 10 ms recorder sets. A plain ALSA program built with
// ThreadSanitizer loses sound there the same way; the same program built
// without it, or the driver slowed by a busy CPU, loses none.
std::string sink_comparison_unreliable(ServerKind kind);

// Where in `heard` the first sound is and where in `sound` it starts: the
// sink loses a little of a stream as it wakes. Nothing when nothing of
// `sound` is heard near its start.
std::optional<std::pair<size_t, size_t>> heard_from(const std::vector<int16_t>& heard,
                                                   const std::vector<int16_t>& sound);

}  // namespace velgor::testing
