// The real quorvane program as a process against a real velgor-driver: the
// single-instance rule, SIGTERM as a normal close, and its start-up errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "sound_server.h"

#ifndef QUORVANE_BIN
#error "QUORVANE_BIN must name the quorvane program"
#endif

namespace {

using namespace std::chrono_literals;
using velgor::testing::DriverProcess;
using velgor::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Proc {
  pid_t pid = -1;
  std::string out, err;  // files
};

// Starts quorvane in `cwd` with exactly `env` (plus PATH and HOME).
Proc Spawn(const std::string& cwd, const std::map<std::string, std::string>& env,
           const std::vector<std::string>& args = {}) {
  Proc p;
  static int n = 0;
  p.out = cwd + "/../out" + std::to_string(++n);
  p.err = p.out + ".err";
  p.pid = fork();
  if (p.pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(120);
    std::vector<std::string> kv;
    for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = getenv(keep)) kv.push_back(std::string(keep) + "=" + v);
    }
    for (const auto& [k, v] : env) kv.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : kv) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {QUORVANE_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int o = open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return p;
}

// The exit status, or -1 when it did not end in time (then it is killed).
int Reap(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(10ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// Whether `pid` holds an flock (from /proc/locks, without touching the lock).
bool HoldsFlock(pid_t pid) {
  std::istringstream locks(Slurp("/proc/locks"));
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream f(line);
    std::string num, kind, adv, mode, who;
    f >> num >> kind >> adv >> mode >> who;
    if (kind == "FLOCK" && who == std::to_string(pid)) return true;
  }
  return false;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class Program : public ::testing::Test {
 protected:
  explicit Program(std::vector<std::string> driver_args = {}) : driver_(std::move(driver_args)) {}
  void SetUp() override {
    ASSERT_TRUE(driver_.ready()) << driver_.output();
    runtime_ = tmp_.path() + "/run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    for (const char* d : {"/a", "/b"}) ASSERT_EQ(mkdir((tmp_.path() + d).c_str(), 0700), 0);
  }
  std::map<std::string, std::string> Env() const {
    return {{"QT_QPA_PLATFORM", "offscreen"},
            {"XDG_RUNTIME_DIR", runtime_},
            {"VELGOR_DEVICE", driver_.socket_path()}};
  }
  DriverProcess driver_;
  TempDir tmp_;
  std::string runtime_;
};

TEST_F(Program, SecondCopyEndsAtOnceAndTermIsANormalClose) {
  const std::string a = tmp_.path() + "/a", b = tmp_.path() + "/b";
  const std::string ini = "[Quorvane]\nMaster Playback Volume=7\nMaster Playback Volume2=9\n";
  std::ofstream(a + "/Quorvane.ini") << ini;

  const Proc first = Spawn(a, Env());
  ASSERT_TRUE(WaitFor([&] { return HoldsFlock(first.pid); }, 30s)) << Slurp(first.err);

  const Proc second = Spawn(b, Env());
  EXPECT_EQ(Reap(second.pid, 20s), 0);
  EXPECT_EQ(Slurp(second.out), "");
  EXPECT_EQ(Slurp(second.err), "");
  EXPECT_EQ(std::system(("test -z \"$(ls -A " + b + ")\"").c_str()), 0) << "it left files";
  EXPECT_EQ(kill(first.pid, 0), 0) << "the first copy must go on";
  EXPECT_EQ(Slurp(a + "/Quorvane.ini"), ini);  // not touched by the second copy

  kill(first.pid, SIGTERM);
  EXPECT_EQ(Reap(first.pid, 30s), 0) << Slurp(first.err);
  const std::string saved = Slurp(a + "/Quorvane.ini");
  EXPECT_NE(saved.find("Master Playback Volume=7\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Master Playback Volume2=9\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("LessAgression=0\n"), std::string::npos) << saved;

  // The lock went with the process: the next start runs.
  const Proc third = Spawn(a, Env());
  ASSERT_TRUE(WaitFor([&] { return HoldsFlock(third.pid); }, 30s)) << Slurp(third.err);
  kill(third.pid, SIGTERM);
  EXPECT_EQ(Reap(third.pid, 30s), 0) << Slurp(third.err);
}

// The lock belongs to the driver, not to the runtime directory: another
// XDG_RUNTIME_DIR or another name of the same socket does not make a second
// copy, another driver does.
TEST_F(Program, OneCopyPerDriver) {
  const std::string a = tmp_.path() + "/a", b = tmp_.path() + "/b";
  const std::string other_runtime = tmp_.path() + "/run2";
  ASSERT_EQ(mkdir(other_runtime.c_str(), 0700), 0);
  const std::string link = tmp_.path() + "/same-driver";
  ASSERT_EQ(symlink(driver_.socket_path().c_str(), link.c_str()), 0);

  const Proc first = Spawn(a, Env());
  ASSERT_TRUE(WaitFor([&] { return HoldsFlock(first.pid); }, 30s)) << Slurp(first.err);

  struct Case {
    const char* what;
    std::string runtime, device;
  } same[] = {
      {"another runtime directory", other_runtime, driver_.socket_path()},
      {"the socket by another name", other_runtime, link},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.what);
    auto env = Env();
    env["XDG_RUNTIME_DIR"] = c.runtime;
    env["VELGOR_DEVICE"] = c.device;
    const Proc second = Spawn(b, env);
    EXPECT_EQ(Reap(second.pid, 20s), 0);
    EXPECT_EQ(Slurp(second.err), "");
    EXPECT_FALSE(std::ifstream(b + "/Quorvane.ini").good()) << "the second copy started";
  }

  DriverProcess other_driver;
  ASSERT_TRUE(other_driver.ready()) << other_driver.output();
  auto env = Env();
  env["XDG_RUNTIME_DIR"] = other_runtime;
  env["VELGOR_DEVICE"] = other_driver.socket_path();
  const Proc beside = Spawn(b, env);
  EXPECT_TRUE(WaitFor([&] { return HoldsFlock(beside.pid); }, 30s)) << Slurp(beside.err);
  EXPECT_EQ(kill(first.pid, 0), 0) << "the first copy must go on";

  for (pid_t pid : {beside.pid, first.pid}) {
    kill(pid, SIGTERM);
    EXPECT_EQ(Reap(pid, 30s), 0);
  }
}

TEST_F(Program, StartUpErrorsAreClear) {
  const std::string a = tmp_.path() + "/a";
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    int status;
    const char* says;  // in stdout or stderr
  };
  auto no_driver = Env();
  no_driver["VELGOR_DEVICE"] = tmp_.path() + "/nothing-here";
  auto no_display = Env();
  no_display.erase("QT_QPA_PLATFORM");
  auto dead_display = no_display;
  dead_display["DISPLAY"] = ":9999";  // no X server there
  DriverProcess old_driver({"--driver-version", "110"});
  ASSERT_TRUE(old_driver.ready()) << old_driver.output();
  auto old_version = Env();
  old_version["VELGOR_DEVICE"] = old_driver.socket_path();
  const Case cases[] = {
      {"help", Env(), {"--help"}, 0, "Usage: quorvane"},
      {"unknown argument", Env(), {"--bogus"}, 2, "unknown argument"},
      {"no driver", no_driver, {}, 1, "Start velgor-driver"},
      {"a driver of another version", old_version, {}, 1,
       "Unsupported Velgor version! Go download new!\nThe running driver has version 110; "
       "this mixer needs 111."},
      {"no display", no_display, {}, 1, "xvfb-run -a quorvane"},
      {"a display that does not answer", dead_display, {}, 1, "DISPLAY=:9999 does not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Proc p = Spawn(a, c.env, c.args);
    EXPECT_EQ(Reap(p.pid, 30s), c.status);
    EXPECT_NE((Slurp(p.out) + Slurp(p.err)).find(c.says), std::string::npos)
        << Slurp(p.out) << Slurp(p.err);
    EXPECT_FALSE(std::ifstream(a + "/Quorvane.ini").good());
  }
}

// A driver that accepts but never answers (stopped): the library's start-up,
// which runs before main, ends within its deadline and the program says why.
TEST_F(Program, StoppedDriverEndsTheStartUpWithinItsDeadline) {
  const std::string a = tmp_.path() + "/a";
  auto env = Env();
  env["VELGOR_TIMEOUT_MS"] = "500";
  ASSERT_EQ(kill(driver_.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  const Proc p = Spawn(a, env);
  const int status = Reap(p.pid, 30s);
  const auto took = std::chrono::steady_clock::now() - start;
  kill(driver_.pid(), SIGCONT);
  EXPECT_EQ(status, 1);
  EXPECT_LT(took, 5s);
  EXPECT_NE(Slurp(p.err).find("did not answer within 500 ms"), std::string::npos) << Slurp(p.err);
  EXPECT_FALSE(std::ifstream(a + "/Quorvane.ini").good());
}

// Settings for every channel of the built-in card, so that no message box
// stops the start.
std::string FullIni() {
  std::string ini = "[Quorvane]\n";
  for (const char* ch : {"Master", "PCM", "CD", "Line", "Aux", "Video", "PC Speaker", "Phone",
                         "Mic"}) {
    const std::string c = ch;
    ini += c + " Playback Switch=0\n" + c + " Playback Volume=20\n";
    if (c != "PC Speaker" && c != "Phone" && c != "Mic") ini += c + " Playback Volume2=20\n";
  }
  return ini;
}

// No temporary file of a save was left beside the settings.
bool OnlyTheSettingsIn(const std::string& dir) {
  return std::system(("test \"$(ls -A '" + dir + "')\" = Quorvane.ini").c_str()) == 0;
}

// Written whole: every key of the file, up to the last one.
void ExpectWholeSettings(const std::string& saved) {
  EXPECT_EQ(saved.rfind("[Quorvane]\n", 0), 0u) << saved;
  EXPECT_NE(saved.find("Mic Playback Volume="), std::string::npos) << saved;
  const std::string last = "LessAgression=0\n";
  ASSERT_GE(saved.size(), last.size()) << saved;
  EXPECT_EQ(saved.substr(saved.size() - last.size()), last) << saved;
}

enum class Fault { Stop, Kill, Restart };

// The driver stopped, killed or replaced under a running quorvane: the
// watcher's next wait fails within its deadline, the program saves the
// session's settings as a normal end does, says so on standard error and in
// its box, and a SIGTERM then ends it at once.
class DriverFault : public Program, public ::testing::WithParamInterface<Fault> {};

TEST_P(DriverFault, SavesSaysSoAndEndsOnTerm) {
  const std::string a = tmp_.path() + "/a";
  const std::string ini = FullIni();
  std::ofstream(a + "/Quorvane.ini") << ini;
  auto env = Env();
  env["VELGOR_TIMEOUT_MS"] = "500";
  const Proc p = Spawn(a, env);
  ASSERT_TRUE(WaitFor([&] { return HoldsFlock(p.pid); }, 30s)) << Slurp(p.err);
  std::this_thread::sleep_for(500ms);  // the window and the watcher run

  std::unique_ptr<DriverProcess> replacement;
  const auto at = std::chrono::steady_clock::now();
  if (GetParam() == Fault::Stop) {
    ASSERT_EQ(kill(driver_.pid(), SIGSTOP), 0);
  } else {
    ASSERT_EQ(kill(driver_.pid(), SIGKILL), 0);
    driver_.stop();
    if (GetParam() == Fault::Restart) {
      replacement = std::make_unique<DriverProcess>(std::vector<std::string>{},
                                                    driver_.socket_path());
      ASSERT_TRUE(replacement->ready()) << replacement->output();
    }
  }
  // One wait of 10 ms and one request deadline, with room for a loaded machine.
  const bool told = WaitFor(
      [&] { return Slurp(p.err).find("quorvane: lost the Velgor driver") != std::string::npos; },
      4s);
  const auto took = std::chrono::steady_clock::now() - at;
  EXPECT_TRUE(told) << Slurp(p.err);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(kill(p.pid, 0), 0) << "it must wait for the message to be read";

  kill(p.pid, SIGTERM);
  const auto term = std::chrono::steady_clock::now();
  EXPECT_EQ(Reap(p.pid, 30s), 0) << Slurp(p.err);
  EXPECT_LT(std::chrono::steady_clock::now() - term, 3s);
  if (GetParam() == Fault::Stop) kill(driver_.pid(), SIGCONT);
  EXPECT_NE(Slurp(p.err).find("The settings are saved."), std::string::npos) << Slurp(p.err);
  const std::string saved = Slurp(a + "/Quorvane.ini");
  for (const char* line : {"Master Playback Volume=20\n", "Master Playback Volume lock=0\n",
                           "Mic Playback Volume draw=1\n", "LessAgression=0\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
  }
  EXPECT_TRUE(OnlyTheSettingsIn(a));
}

INSTANTIATE_TEST_SUITE_P(Faults, DriverFault,
                         ::testing::Values(Fault::Stop, Fault::Kill, Fault::Restart),
                         [](const auto& f) {
                           return std::string(f.param == Fault::Stop   ? "stop"
                                              : f.param == Fault::Kill ? "kill"
                                                                       : "restart");
                         });

// A SIGTERM that comes before the stopped driver is found out, with a
// deadline long enough that the requests in flight still wait: the close
// saves the settings whole and does not wait for them, with the main window
// up and with the "Unable to load .ini file!" box of the creation up.
TEST_F(Program, TermEndsItPromptlyWhileTheDriverIsStopped) {
  struct Case {
    const char* what;
    bool with_settings;
  } cases[] = {{"running", true}, {"in the box of a missing settings file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = tmp_.path() + "/" + (c.with_settings ? "with" : "without");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    if (c.with_settings) std::ofstream(dir + "/Quorvane.ini") << FullIni();
    auto env = Env();
    env["VELGOR_TIMEOUT_MS"] = "5000";
    const Proc p = Spawn(dir, env);
    ASSERT_TRUE(WaitFor([&] { return HoldsFlock(p.pid); }, 30s)) << Slurp(p.err);
    std::this_thread::sleep_for(700ms);  // the window, or the box, is up

    ASSERT_EQ(kill(driver_.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(100ms);  // the watcher waits in a request
    kill(p.pid, SIGTERM);
    const auto term = std::chrono::steady_clock::now();
    const int status = Reap(p.pid, 30s);
    const auto took = std::chrono::steady_clock::now() - term;
    kill(driver_.pid(), SIGCONT);
    EXPECT_EQ(status, 0) << Slurp(p.err);
    EXPECT_LT(took, 4s) << Slurp(p.err);
    ExpectWholeSettings(Slurp(dir + "/Quorvane.ini"));
    EXPECT_TRUE(OnlyTheSettingsIn(dir));
  }
}

// A sound server's Master (0..65536, reached through alsa-lib's pulse
// plugin): held against a pactl change as on emulated cards, saved whole.
struct PulseFirst {
  velgor::testing::SoundServer pulse{velgor::testing::ServerKind::pulseaudio};  // before the driver, which opens it
};
class OnASoundServer : public PulseFirst, public Program {
 protected:
  OnASoundServer() : Program({"--card", "alsa:pulse"}) {}
};

TEST_F(OnASoundServer, HoldsMasterAgainstAPactlChange) {
  if (!pulse.missing().empty()) GTEST_SKIP() << pulse.missing();
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  const std::string a = tmp_.path() + "/a";
  std::ofstream(a + "/Quorvane.ini") << "[Quorvane]\nMaster Playback Switch=0\n"
                                        "Master Playback Volume=50000\n"
                                        "Master Playback Volume2=60000\n";
  const Proc p = Spawn(a, Env());
  ASSERT_TRUE(WaitFor([&] { return HoldsFlock(p.pid); }, 30s)) << Slurp(p.err);
  ASSERT_EQ(pulse.pactl({"set-sink-volume", "velgor_sink", "10000"}).exit_code(), 0);
  std::string vol;
  EXPECT_TRUE(WaitFor(
      [&] {
        vol = pulse.pactl({"get-sink-volume", "velgor_sink"}).out;
        return vol.find("front-left: 50000 /") != std::string::npos &&
               vol.find("front-right: 60000 /") != std::string::npos;
      },
      20s))
      << vol << Slurp(p.err);
  kill(p.pid, SIGTERM);
  EXPECT_EQ(Reap(p.pid, 30s), 0) << Slurp(p.err);
  const std::string saved = Slurp(a + "/Quorvane.ini");
  EXPECT_NE(saved.find("Master Playback Volume=50000\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Master Playback Volume2=60000\n"), std::string::npos) << saved;
}

// Every shipped card file: some lack channels, some have odd ranges. The
// program starts, holds the lock, and a SIGTERM saves the settings.
class CardFiles : public Program, public ::testing::WithParamInterface<std::string> {
 protected:
  CardFiles() : Program({"--card", std::string(QUORVANE_CARDS_DIR) + "/" + GetParam()}) {}
};

TEST_P(CardFiles, RunsAndSavesOnTerm) {
  const std::string a = tmp_.path() + "/a";
  const Proc p = Spawn(a, Env());
  ASSERT_TRUE(WaitFor([&] { return HoldsFlock(p.pid); }, 30s)) << Slurp(p.err);
  std::this_thread::sleep_for(300ms);  // the window and the watcher run
  kill(p.pid, SIGTERM);
  EXPECT_EQ(Reap(p.pid, 30s), 0) << Slurp(p.err);
  const std::string saved = Slurp(a + "/Quorvane.ini");
  EXPECT_NE(saved.find("[Quorvane]\n"), std::string::npos);
  EXPECT_NE(saved.find("AutoFocus=1\n"), std::string::npos) << saved;
}

INSTANTIATE_TEST_SUITE_P(Shipped, CardFiles,
                         ::testing::Values("generic.json", "cmi8338.json", "ymf740.json",
                                           "emu10k1.json", "audigy2.json", "cmi8738-mc6.json"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) {
                           std::string n = param_info.param.substr(0, param_info.param.find('.'));
                           for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return n;
                         });

}  // namespace
