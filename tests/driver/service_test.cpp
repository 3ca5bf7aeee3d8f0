// The velgor-driver program: its socket, its refusals, its flags, and a
// bounded load of concurrent clients.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wav.h"
#include "frames.h"
#include "params.h"
#include "sound_server.h"

extern char** environ;

namespace velgor::driver {
namespace {

using namespace std::chrono_literals;
using test::block;
using test::frame;
using test::SocketClient;
using test::word_frame;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::vector<std::byte> kVersion = frame(REQ_GET_VERSION, nullptr, 0, "\0\0\0", 4);

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/velgor-driver-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One velgor-driver process. With `handed_over` >= 0 it is started as socket
// activation starts it: that descriptor as its descriptor 3, LISTEN_FDS=1 and
// LISTEN_PID its own pid (set by a shell that then becomes the driver).
class Driver {
 public:
  Driver(const std::string& dir, std::vector<std::string> args, std::vector<std::string> env = {},
         int handed_over = -1)
      : out_(dir + "/driver.out"), err_(dir + "/driver.err") {
    std::vector<std::string> argv_s = {VELGOR_DRIVER_BIN};
    if (handed_over >= 0) {
      argv_s.insert(argv_s.begin(), {"/bin/sh", "-c", R"(export LISTEN_PID=$$; exec "$0" "$@")"});
      env.push_back("LISTEN_FDS=1");
    }
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("VELGOR_DEVICE=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0) continue;
      env_s.push_back(v);
    }
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Above 3, so the dup2 is never a no-op that would keep close-on-exec.
    const int above = handed_over >= 0 ? ::fcntl(handed_over, F_DUPFD_CLOEXEC, 10) : -1;
    if (above >= 0) posix_spawn_file_actions_adddup2(&fa, above, 3);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (above >= 0) ::close(above);
  }
  ~Driver() { stop(); }

  // Exit status once it has ended by itself (bounded wait), or -1.
  int wait_exit(std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // SIGTERM, then its exit status.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const int st = wait_exit();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return st;
  }
  // SIGKILL: it ends at once, with no chance to tidy up.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

bool answers(const std::string& socket) {
  SocketClient c(socket);
  if (!c.ok()) return false;
  const auto r = c.roundtrip(kVersion);
  return r && r->status() == 0;
}

bool wait_until_answers(const std::string& socket, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (answers(socket)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int fd_count(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The descriptor count once the driver has closed what its clients closed:
// the same over a quiet 200 ms (bounded by `limit`).
int settled_fd_count(pid_t pid, std::chrono::seconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int last = fd_count(pid), same = 0;
  while (same < 10 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    const int n = fd_count(pid);
    same = n == last ? same + 1 : 0;
    last = n;
  }
  return last;
}

// CPU time a process has used, user and system, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// Whether the process has come to a stop (SIGSTOP), within 5 s.
bool stopped(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T') return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  std::string sock() const { return dir.path() + "/ALSA32$"; }
  std::unique_ptr<Driver> start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--socket", sock()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto d = std::make_unique<Driver>(dir.path(), args);
    EXPECT_TRUE(wait_until_answers(sock())) << d->err();
    return d;
  }
  TempDir dir;
};

TEST_F(ServiceTest, SocketIsTheUsersAloneAndEndsCleanly) {
  auto d = start();
  struct stat st {};
  ASSERT_EQ(::lstat(sock().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(d->stop(), 0);
  EXPECT_NE(::access(sock().c_str(), F_OK), 0) << "socket left behind";
}

TEST_F(ServiceTest, SocketPathFollowsTheLibrarysRules) {
  const std::string runtime = dir.path() + "/runtime";
  ::mkdir(runtime.c_str(), 0700);
  Driver d(dir.path(), {}, {"XDG_RUNTIME_DIR=" + runtime});
  EXPECT_TRUE(wait_until_answers(runtime + "/ALSA32$")) << d.err();
  EXPECT_EQ(d.stop(), 0);
  const std::string dev = dir.path() + "/dev-sock";
  Driver e(dir.path(), {}, {"XDG_RUNTIME_DIR=" + runtime, "VELGOR_DEVICE=" + dev});
  EXPECT_TRUE(wait_until_answers(dev)) << e.err();
}

TEST_F(ServiceTest, ASecondDriverReusesTheRunningOne) {
  auto d = start();
  Driver second(dir.path(), {"--socket", sock()});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_NE(second.out().find("already answers"), std::string::npos) << second.out();
  EXPECT_TRUE(answers(sock()));
}

TEST_F(ServiceTest, AStaleSocketIsReplacedAndOtherFilesAreNot) {
  {
    // A socket file nobody listens on, as a crashed driver leaves.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto d = start();
  EXPECT_TRUE(answers(sock()));
  d->stop();
  std::ofstream(sock()) << "not a socket";
  Driver refused(dir.path(), {"--socket", sock()});
  EXPECT_EQ(refused.wait_exit(), 1);
  EXPECT_NE(refused.err().find("not a socket"), std::string::npos) << refused.err();
  EXPECT_EQ(read_file(sock()), "not a socket");
}

TEST_F(ServiceTest, ABadCardFileStopsItNamingFileCardAndField) {
  // A check of the loader's, and a number the JSON parser itself cannot hold.
  for (const char* range : {R"("min": 9, "max": 3)", R"("min": 1e400, "max": 3)"}) {
    const std::string file = dir.path() + "/bad.json";
    std::ofstream(file) << R"({"driver": "X", "name": "Broken", "controls": [{"name": "V", "type": "integer", "count": 1, )"
                        << range << "}]}";
    Driver d(dir.path(), {"--socket", sock(), "--card", file});
    EXPECT_EQ(d.wait_exit(), 2) << range;
    const std::string err = d.err();
    EXPECT_NE(err.find(file), std::string::npos) << err;
    EXPECT_NE(err.find("\"Broken\""), std::string::npos) << err;
    EXPECT_NE(err.find("controls[0] (\"V\").min"), std::string::npos) << err;
  }
}

TEST_F(ServiceTest, FlagsAreCheckedAndHelpIsThere) {
  Driver help(dir.path(), {"--help"});
  EXPECT_EQ(help.wait_exit(), 0);
  for (const char* flag : {"--socket", "--card", "--driver-version", "--fault", "--log", "--clock",
                           "--record-dir", "--output", "--capture-file", "--idle-timeout", "--host-cards",
                           "alsa:NAME"}) {
    EXPECT_NE(help.out().find(flag), std::string::npos) << flag;
  }
  const std::string version_default =
      "(default " + std::to_string(REQUIRED_DRIVER_VERSION) + ")";
  EXPECT_NE(help.out().find(version_default), std::string::npos) << help.out();
  for (std::vector<std::string> bad : {std::vector<std::string>{"--fault", "85"},
                                       {"--clock", "slow"}, {"--frobnicate"},
                                       {"--driver-version", "x"}, {"--card"},
                                       {"--idle-timeout", "0"}, {"--idle-timeout", "soon"},
                                       {"--socket="}, {"stray"}}) {
    Driver d(dir.path(), bad);
    EXPECT_EQ(d.wait_exit(), 2) << bad[0];
    EXPECT_NE(d.err().find("--help"), std::string::npos) << d.err();
  }
  // A value after an equals sign is the same as the next argument.
  Driver joined(dir.path(), {"--socket=" + sock(), "--idle-timeout=5"});
  EXPECT_TRUE(wait_until_answers(sock())) << joined.err();
}

TEST_F(ServiceTest, CardsVersionFaultsAndLogFromTheCommandLine) {
  const std::string log = dir.path() + "/requests.log";
  auto d = start({"--card", std::string(VELGOR_CARDS_DIR) + "/ymf744.json", "--card",
                  std::string(VELGOR_CARDS_DIR) + "/emu10k1.json", "--driver-version", "112",
                  "--fault", "80=transport", "--fault", "66=-7", "--log", log});
  SocketClient c(sock());
  EXPECT_EQ(c.roundtrip(kVersion)->word(), 112);
  EXPECT_EQ(c.roundtrip(frame(REQ_GET_CARD_COUNT, nullptr, 0, "\0\0\0", 4))->word(), 2);
  EXPECT_EQ(c.roundtrip(word_frame(REQ_GET_CTL_COUNT, 0, 4))->status(), wire::kStatusGenFailure);
  EXPECT_EQ(c.roundtrip(word_frame(REQ_GET_PCM_INSTANCES, 1, 4))->word(), -7);
  const auto info = c.roundtrip(frame(REQ_GET_CARD_INFO, int32_t{1}, snd_ctl_card_info{}))
                        ->record<snd_ctl_card_info>();
  EXPECT_STREQ(info.driver, "EMU10K1");
  d->stop();
  const std::string text = read_file(log);
  EXPECT_NE(text.find("code=65 data=4 result=112 status=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("code=80 word=0 data=4 result=0 status=31\n"), std::string::npos) << text;
  EXPECT_NE(text.find("code=66 word=1 data=4 result=-7 status=0\n"), std::string::npos) << text;
}

TEST_F(ServiceTest, CardsByNameComeFromTheCardDirectory) {
  auto d = start({"--card", "emu10k1", "--card", "ymf744.json"});
  SocketClient c(sock());
  EXPECT_EQ(c.roundtrip(frame(REQ_GET_CARD_COUNT, nullptr, 0, "\0\0\0", 4))->word(), 2);
  const auto info = c.roundtrip(frame(REQ_GET_CARD_INFO, int32_t{1}, snd_ctl_card_info{}))
                        ->record<snd_ctl_card_info>();
  EXPECT_STREQ(info.driver, "YMF744");

  Driver unknown(dir.path(), {"--socket", dir.path() + "/other", "--card", "emu10k9"});
  EXPECT_EQ(unknown.wait_exit(), 2);
  const std::string err = unknown.err();
  EXPECT_NE(err.find("no card \"emu10k9\""), std::string::npos) << err;
  EXPECT_NE(err.find("share/velgor/cards: audigy, audigy2,"), std::string::npos) << err;
}

// A listening socket made as systemd's velgor-driver.socket makes it.
int listening_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServiceTest, SocketActivationServesTheSocketHandedOverAndLeavesIt) {
  const std::string handed = dir.path() + "/activated";
  const int fd = listening_socket(handed);
  ASSERT_GE(fd, 0);
  // Its own socket would be this one; it must not be made.
  Driver d(dir.path(), {}, {"VELGOR_DEVICE=" + sock()}, fd);
  ::close(fd);
  ASSERT_TRUE(wait_until_answers(handed)) << d.err();
  EXPECT_NE(::access(sock().c_str(), F_OK), 0) << "made a socket of its own";
  EXPECT_NE(d.out().find("serving " + handed + " (socket activation)"), std::string::npos)
      << d.out();
  EXPECT_EQ(d.stop(), 0);
  struct stat st {};
  EXPECT_EQ(::lstat(handed.c_str(), &st), 0) << "removed the socket it was handed";
}

TEST_F(ServiceTest, SocketActivationRefusesWhatItCannotServe) {
  const std::string file = dir.path() + "/not-a-socket";
  std::ofstream(file) << "x";
  const int plain = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  const int listening = listening_socket(dir.path() + "/activated");
  ASSERT_GE(plain, 0);
  ASSERT_GE(listening, 0);
  struct Case {
    int fd;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  for (const Case& c : {Case{plain, {}, 1, "not a listening Unix stream socket"},
                        Case{listening, {"--socket", sock()}, 2, "--socket with a socket handed over"}}) {
    Driver d(dir.path(), c.args, {}, c.fd);
    EXPECT_EQ(d.wait_exit(), c.status) << c.says;
    EXPECT_NE(d.err().find(c.says), std::string::npos) << d.err();
  }
  ::close(plain);
  ::close(listening);
}

TEST_F(ServiceTest, MalformedOrOversizedFramesCloseOnlyThatConnection) {
  auto d = start();
  SocketClient keep(sock());
  ASSERT_EQ(keep.roundtrip(kVersion)->word(), REQUIRED_DRIVER_VERSION);

  auto bad_magic = kVersion;
  bad_magic[1] = std::byte{0x99};
  std::vector<std::byte> oversized(sizeof(wire::FrameHeader) + 4);
  const wire::FrameHeader huge{wire::kRequestMagic, REQ_GET_CTL_LIST, 4, 0x7FFFFFC0u};
  std::memcpy(oversized.data(), &huge, sizeof huge);
  std::vector<std::byte> huge_write = frame(REQ_PCM_WRITE, block(1, 0, 0, 1 << 30), int32_t{0});
  for (const auto& bad : {bad_magic, oversized, huge_write, word_frame(REQ_GET_CTL_INFO, 1, 8)}) {
    SocketClient c(sock());
    ASSERT_TRUE(c.send_bytes(bad));
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(keep.roundtrip(kVersion)->word(), REQUIRED_DRIVER_VERSION);
  SocketClient fresh(sock());
  EXPECT_EQ(fresh.roundtrip(kVersion)->word(), REQUIRED_DRIVER_VERSION);
}

TEST_F(ServiceTest, AWaitingClientHoldsUpNoOther) {
  auto d = start();
  SocketClient waiter(sock());
  ASSERT_TRUE(waiter.send_bytes(frame(REQ_MIXER_WAIT, block(0, 60000), int32_t{0})));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(SocketClient(sock()).roundtrip(kVersion)->word(), REQUIRED_DRIVER_VERSION);
  // A change by another client ends the wait.
  snd_ctl_elem_value v{};
  SocketClient reader(sock());
  v = reader.roundtrip(frame(REQ_GET_CTL_VALUE, int32_t{2}, v))->record<snd_ctl_elem_value>();
  v.value.integer[0] = v.value.integer[0] == 0 ? 1 : 0;
  EXPECT_EQ(SocketClient(sock()).roundtrip(frame(REQ_PUT_CTL_VALUE, int32_t{2}, v))->status(), 0);
  const auto r = waiter.receive();
  ASSERT_TRUE(r);
  EXPECT_GE(r->word(), 0);
}

// A request that hangs inside a host card's plugin (its sound server
// stopped where it is) parks its connection: what the connection sent after
// it is read and answered only after it, while other connections are served
// meanwhile.
class HungHostCardServiceTest : public ServiceTest,
                                public ::testing::WithParamInterface<velgor::testing::ServerKind> {};

TEST_P(HungHostCardServiceTest, AHungRequestKeepsItsConnectionsOrderAndHoldsUpNoOther) {
  velgor::testing::SoundServer server(GetParam());
  if (!server.missing().empty()) GTEST_SKIP() << server.missing();
  ASSERT_TRUE(server.ready()) << server.log();
  auto d = start({"--card", server.card(), "--card", "emu10k1"});
  SocketClient c(sock());
  int32_t master = 0;
  for (int32_t numid = 1; numid <= 16 && !master; ++numid) {
    const auto info = c.roundtrip(frame(REQ_GET_CTL_INFO, numid, snd_ctl_elem_info{}));
    ASSERT_TRUE(info) << d->err();
    if (info->status() != 0) break;
    const auto rec = info->record<snd_ctl_elem_info>();
    if (std::string(reinterpret_cast<const char*>(rec.id.name)) == "Master Playback Volume") master = numid;
  }
  ASSERT_NE(master, 0) << "the server's card has no master volume";
  snd_ctl_elem_value v = c.roundtrip(frame(REQ_GET_CTL_VALUE, master, snd_ctl_elem_value{}))->record<snd_ctl_elem_value>();
  // Another value, so that the plugin has to tell the server.
  v.value.integer[0] = v.value.integer[1] = v.value.integer[0] == 30000 ? 20000 : 30000;

  server.freeze();
  SocketClient hung(sock());
  std::vector<std::byte> both = frame(REQ_PUT_CTL_VALUE, master, v);
  both.insert(both.end(), kVersion.begin(), kVersion.end());
  ASSERT_TRUE(hung.send_bytes(both));
  for (int i = 0; i < 5; ++i) {
    const auto other = SocketClient(sock()).roundtrip(frame(REQ_GET_CTL_VALUE, int32_t(wire::control_key(1, 1)),
                                                            snd_ctl_elem_value{}));
    ASSERT_TRUE(other) << d->err();
    EXPECT_EQ(other->status(), 0);
  }
  pollfd nothing_yet{hung.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&nothing_yet, 1, 0), 0) << "the hung connection was answered before the other card";

  // The card is lost past the call's deadline: the write is refused, and
  // only then is the version answered.
  const auto write = hung.receive();
  ASSERT_TRUE(write) << d->err();
  EXPECT_EQ(write->status(), wire::kStatusGenFailure);
  const auto version = hung.receive();
  ASSERT_TRUE(version) << d->err();
  EXPECT_EQ(version->status(), 0);
  EXPECT_EQ(version->word(), REQUIRED_DRIVER_VERSION);
  EXPECT_NE(d->err().find("card 0 (" + server.card() + ") is gone"), std::string::npos) << d->err();
}

INSTANTIATE_TEST_SUITE_P(Servers, HungHostCardServiceTest,
                         ::testing::Values(velgor::testing::ServerKind::pulseaudio,
                                           velgor::testing::ServerKind::pipewire),
                         [](const ::testing::TestParamInfo<velgor::testing::ServerKind>& p) {
                           return std::string(velgor::testing::server_name(p.param));
                         });

TEST_F(ServiceTest, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto d = start();
  // Open the way on the file system, so that only the driver's own check is left.
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(sock().c_str(), 0666);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    SocketClient c(sock());
    if (!c.ok()) ::_exit(4);
    // Told why unasked (a request might meet a closed socket), and closed:
    // there is no second reply.
    const auto r = c.receive();
    if (!r || r->status() != wire::kStatusRefused || r->header.param_size + r->header.data_size != 0) ::_exit(1);
    ::_exit(c.receive() ? 2 : 0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_TRUE(answers(sock()));
}

// Opens a playback stream on card 0, instance 0 over the socket and prepares
// it: 48000 Hz stereo, periods of 480 frames, four of them.
// Periods of 480 frames at 48000 Hz: 4 make a buffer of 40 ms.
void open_prepared(SocketClient& c, int32_t& id, uint32_t periods = 4) {
  const auto opened = c.roundtrip(frame(REQ_PCM_OPEN, block(0, 0, 0), int32_t{0}));
  ASSERT_TRUE(opened);
  ASSERT_EQ(opened->result(), 0);
  id = opened->word();
  auto hw = test::params::chosen(2, 48000, 480, periods);
  ASSERT_EQ(c.roundtrip(frame(REQ_PCM_HW_PARAMS, block(id), hw))->result(), 0);
  snd_pcm_sw_params sw{};
  sw.avail_min = 480;
  sw.start_threshold = 1;
  sw.stop_threshold = 480 * periods;
  ASSERT_EQ(c.roundtrip(frame(REQ_PCM_SW_PARAMS, block(id), sw))->result(), 0);
  const request_block prep = block(id);
  ASSERT_EQ(c.roundtrip(frame(REQ_PCM_PREPARE, &prep, sizeof prep, nullptr, 0))->result(), 0);
}

// A stream driven over the socket: open, set up, prepare, write, close.
void play_over_socket(const std::string& sock, const std::vector<int16_t>& samples) {
  SocketClient c(sock);
  int32_t id = 0;
  open_prepared(c, id);
  if (::testing::Test::HasFatalFailure()) return;
  size_t sent = 0;
  while (sent < samples.size()) {
    const size_t n = std::min<size_t>(samples.size() - sent, 1920 * 2);
    const request_block w = block(id, 0, 0, int32_t(n * 2));
    const auto r = c.roundtrip(frame(REQ_PCM_WRITE, &w, sizeof w, samples.data() + sent, uint32_t(n * 2)));
    ASSERT_TRUE(r);
    ASSERT_GT(r->result(), 0);  // the free clock drains at once
    sent += size_t(r->result()) / 2;
  }
  ASSERT_EQ(c.roundtrip(frame(REQ_PCM_CLOSE, &id, 4, nullptr, 0))->status(), 0);
}

std::vector<int16_t> test_signal(size_t frames) {
  std::vector<int16_t> s(frames * 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t((i * 2654435761u) >> 16);
  return s;
}

// A card without volume controls: what it plays is what it was given.
std::string plain_card(const std::string& dir) {
  const std::string file = dir + "/plain.json";
  std::ofstream(file) << R"({"driver": "Plain", "name": "Plain", "controls": [
      {"name": "Capture Source", "type": "enumerated", "count": 1, "items": ["Line"]}],
    "pcms": [{"name": "P", "playback": {"max_channels": 2, "rates": [48000]}}]})";
  return file;
}

TEST_F(ServiceTest, RecordDirGetsOneCompleteWavPerPlaybackStream) {
  const std::string rec = dir.path() + "/rec";
  ::mkdir(rec.c_str(), 0700);
  auto d = start({"--clock", "free", "--record-dir", rec, "--card", plain_card(dir.path())});
  const auto samples = test_signal(10000);
  play_over_socket(sock(), samples);
  const std::string file = rec + "/card0-pcm0-0001.wav";
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 44 + samples.size() * 2) << file;
  EXPECT_EQ(std::memcmp(bytes.data() + 44, samples.data(), samples.size() * 2), 0);
  uint32_t riff = 0, data = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  std::memcpy(&data, bytes.data() + 40, 4);
  EXPECT_EQ(riff, 36 + samples.size() * 2);
  EXPECT_EQ(data, samples.size() * 2);
}

// A driver killed in the middle of a recording leaves a valid file: its
// header was brought up to date while the samples came, and the samples it
// declares are the ones played, from the start.
TEST_F(ServiceTest, AKilledDriverLeavesAReadableRecordingUpToItsLastUpdate) {
  const std::string rec = dir.path() + "/rec";
  ::mkdir(rec.c_str(), 0700);
  auto d = start({"--clock", "free", "--record-dir", rec, "--card", plain_card(dir.path())});
  SocketClient c(sock());
  int32_t id = 0;
  open_prepared(c, id);
  if (HasFatalFailure()) return;
  const auto samples = test_signal(1920 * 40);
  size_t sent = 0;
  const auto write_period = [&] {
    const size_t n = 1920 * 2;
    const request_block w = block(id, 0, 0, int32_t(n * 2));
    const auto r = c.roundtrip(frame(REQ_PCM_WRITE, &w, sizeof w, samples.data() + sent, uint32_t(n * 2)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->result(), int32_t(n * 2));  // the free clock drains at once
    sent += n;
  };
  for (int i = 0; i < 20; ++i) write_period();
  // Past the update interval, the next write brings the file up to date.
  std::this_thread::sleep_for(WavWriter::kSyncInterval + 100ms);
  write_period();
  const size_t synced_bytes = sent * 2;
  for (int i = 0; i < 5; ++i) write_period();  // may be lost
  d->kill();

  const std::string file = rec + "/card0-pcm0-0001.wav";
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 44u) << file;
  uint32_t riff = 0, declared = 0;
  std::memcpy(&riff, bytes.data() + 4, 4);
  std::memcpy(&declared, bytes.data() + 40, 4);
  EXPECT_GE(declared, synced_bytes);
  EXPECT_LE(declared, bytes.size() - 44);
  EXPECT_LE(declared, sent * 2);
  EXPECT_EQ(riff, 36 + declared);
  EXPECT_EQ(std::memcmp(bytes.data() + 44, samples.data(), declared), 0);

  const WavData w = read_wav16(file);
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.samples.size(), declared / 2);
}

// A stream from open_prepared with its whole buffer written.
void open_full(SocketClient& c, int32_t& id, uint32_t periods = 4) {
  open_prepared(c, id, periods);
  if (::testing::Test::HasFatalFailure()) return;
  const auto samples = test_signal(480 * periods);
  const request_block w = block(id, 0, 0, int32_t(samples.size() * 2));
  const auto r = c.roundtrip(frame(REQ_PCM_WRITE, &w, sizeof w, samples.data(), uint32_t(samples.size() * 2)));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->result(), int32_t(samples.size() * 2));
}

TEST_F(ServiceTest, AStreamWaitOnTheRealClockHoldsUpNoOther) {
  auto d = start({"--card", plain_card(dir.path())});
  SocketClient c(sock());
  int32_t id = 0;
  open_full(c, id);
  if (HasFatalFailure()) return;
  // The buffer is full: the wait ends once a period has played.
  const request_block wait = block(id, 10000);
  ASSERT_TRUE(c.send_bytes(frame(REQ_PCM_WAIT, &wait, sizeof wait, nullptr, 0)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(SocketClient(sock()).roundtrip(kVersion)->word(), REQUIRED_DRIVER_VERSION);
  const auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result(), 0);
}

// Periods of a buffer that plays 320 ms: a slow machine pauses it in time.
constexpr uint32_t kLongBuffer = 32;

// A connection with a stream is served apart from the others; its waits
// still end on their deadline and when the stream is closed under them.
TEST_F(ServiceTest, AStreamWaitEndsOnItsDeadlineAndWhenItsStreamIsClosed) {
  auto d = start({"--card", plain_card(dir.path())});
  SocketClient c(sock());
  int32_t id = 0;
  open_full(c, id, kLongBuffer);
  if (HasFatalFailure()) return;
  // Paused, the stream never makes room: only the deadline ends the wait.
  const request_block pause = block(id);
  ASSERT_EQ(c.roundtrip(frame(REQ_PCM_PAUSE, &pause, sizeof pause, nullptr, 0))->result(), 0);
  const request_block wait = block(id, 300);
  const auto asked = std::chrono::steady_clock::now();
  const auto timed_out = c.roundtrip(frame(REQ_PCM_WAIT, &wait, sizeof wait, nullptr, 0));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->result(), VELGOR_ETIMEDOUT);
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 5s);

  // A wait without end, ended by the process closing its streams on another
  // connection.
  const request_block forever = block(id, -1);
  ASSERT_TRUE(c.send_bytes(frame(REQ_PCM_WAIT, &forever, sizeof forever, nullptr, 0)));
  const int32_t word = 0;
  ASSERT_EQ(SocketClient(sock()).roundtrip(frame(REQ_CLOSE_ALL_PCMS, &word, 4, nullptr, 0))->status(), 0);
  const auto closed = c.receive();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->result(), VELGOR_EBADF);
  // Its connection is served on.
  const request_block st = block(id);
  EXPECT_EQ(c.roundtrip(frame(REQ_PCM_STATUS, st, snd_pcm_status{}))->result(), VELGOR_EBADF);
}

// A player that vanishes while its wait is parked gives its substream back.
TEST_F(ServiceTest, APlayerThatVanishesMidStreamGivesItsSubstreamBack) {
  auto d = start({"--card", plain_card(dir.path())});
  auto vanishing = std::make_unique<SocketClient>(sock());
  int32_t id = 0;
  open_full(*vanishing, id, kLongBuffer);
  if (HasFatalFailure()) return;
  // Paused before its buffer runs dry, its wait has no end.
  const request_block pause = block(id);
  ASSERT_EQ(vanishing->roundtrip(frame(REQ_PCM_PAUSE, &pause, sizeof pause, nullptr, 0))->result(), 0);
  const request_block wait = block(id, -1);
  ASSERT_TRUE(vanishing->send_bytes(frame(REQ_PCM_WAIT, &wait, sizeof wait, nullptr, 0)));
  // The instance's other two substreams.
  std::vector<std::unique_ptr<SocketClient>> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(std::make_unique<SocketClient>(sock()));
    open_full(*others.back(), id);
    if (HasFatalFailure()) return;
  }
  const auto open_one = [&](SocketClient& c) { return c.roundtrip(frame(REQ_PCM_OPEN, block(0, 0, 0), int32_t{0})); };
  SocketClient late(sock());
  EXPECT_EQ(open_one(late)->result(), VELGOR_EBUSY);

  vanishing.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  int32_t got = VELGOR_EBUSY;
  while (got == VELGOR_EBUSY && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    got = open_one(late)->result();
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(d->stop(), 0);
}

// A private ALSA configuration whose device "velgortest" writes what it is
// given to `file`, raw; its path.
std::string file_output_conf(const std::string& dir, const std::string& file) {
  const std::string conf = dir + "/asound.conf";
  std::ofstream(conf) << "pcm.velgortest {\n  type file\n  slave.pcm { type null }\n  file \"" << file
                      << "\"\n  format \"raw\"\n}\n";
  return conf;
}

TEST_F(ServiceTest, AlsaOutputThroughAPrivateFilePluginGetsTheSameBytes) {
  const std::string raw = dir.path() + "/alsa-out.raw";
  const std::string conf = file_output_conf(dir.path(), raw);
  Driver d(dir.path(), {"--socket", sock(), "--clock", "free", "--output", "alsa:velgortest", "--card",
                        plain_card(dir.path())},
           {"ALSA_CONFIG_PATH=" + conf});
  ASSERT_TRUE(wait_until_answers(sock())) << d.err();
  const auto samples = test_signal(9600);
  play_over_socket(sock(), samples);
  EXPECT_EQ(d.stop(), 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), samples.size() * 2) << d.err();
  EXPECT_EQ(std::memcmp(bytes.data(), samples.data(), bytes.size()), 0);
}

// Plays `samples` on card 0 as the card's real clock takes them: writes
// what fits, waits for room. `between` runs after each write, with the
// frames written so far.
void play_in_time(const std::string& sock, const std::vector<int16_t>& samples,
                  const std::function<void(size_t)>& between) {
  SocketClient c(sock);
  int32_t id = 0;
  open_prepared(c, id, kLongBuffer);
  if (::testing::Test::HasFatalFailure()) return;
  size_t sent = 0;
  while (sent < samples.size()) {
    const size_t n = std::min<size_t>(samples.size() - sent, 480 * 2);
    const request_block w = block(id, 0, 0, int32_t(n * 2));
    const auto r = c.roundtrip(frame(REQ_PCM_WRITE, &w, sizeof w, samples.data() + sent, uint32_t(n * 2)));
    ASSERT_TRUE(r) << "the driver did not answer a write";
    if (r->result() == VELGOR_EAGAIN) {
      const request_block wait = block(id, 1000);
      const auto waited = c.roundtrip(frame(REQ_PCM_WAIT, &wait, sizeof wait, nullptr, 0));
      ASSERT_TRUE(waited) << "the driver did not answer a wait";
      ASSERT_GE(waited->result(), 0);
      continue;
    }
    ASSERT_GT(r->result(), 0);
    sent += size_t(r->result()) / 2;
    between(sent / 2);
    if (::testing::Test::HasFatalFailure()) return;
  }
  ASSERT_EQ(c.roundtrip(frame(REQ_PCM_CLOSE, &id, 4, nullptr, 0))->status(), 0);
}

// The version, and a control of each of `cards` cards, each on a new
// connection.
void every_card_answers(const std::string& sock, uint32_t cards) {
  ASSERT_EQ(SocketClient(sock).roundtrip(kVersion)->word(), REQUIRED_DRIVER_VERSION);
  for (uint32_t card = 0; card < cards; ++card) {
    const auto r = SocketClient(sock).roundtrip(
        frame(REQ_GET_CTL_VALUE, int32_t(wire::control_key(card, 1)), snd_ctl_elem_value{}));
    ASSERT_TRUE(r) << "card " << card << " did not answer";
    EXPECT_EQ(r->status(), 0) << "card " << card;
  }
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reads what is in the pipe now, up to `want` bytes in all.
void read_some(int fd, std::vector<char>& got, size_t want) {
  char chunk[4096];
  while (got.size() < want) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, want - got.size()));
    if (n <= 0) return;
    got.insert(got.end(), chunk, chunk + n);
  }
}

// The output device is a pipe that stops taking frames: its reader reads
// the first 200 ms and no more (the pipe is full 350 ms later), or there is
// no reader and the device's open waits for one. The output's thread waits
// for good; the stream plays on at the card's pace, every card answers,
// the output ends once with one line, and a stream opened later gets no
// output (and no thread stuck with it).
TEST_F(ServiceTest, AnAlsaOutputThatStopsTakingFramesHoldsUpNothing) {
  struct Case {
    const char* what;
    bool reader;
    size_t read_bytes;
  };
  for (const Case& c : {Case{"a reader that stops reading", true, 9600 * 4}, Case{"no reader", false, 0}}) {
    SCOPED_TRACE(c.what);
    const std::string fifo = dir.path() + "/alsa-out.fifo";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = c.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    ASSERT_TRUE(!c.reader || reader >= 0);
    Driver d(dir.path(), {"--socket", sock(), "--output", "alsa:velgortest", "--card", plain_card(dir.path()),
                          "--card", "emu10k1"},
             {"ALSA_CONFIG_PATH=" + file_output_conf(dir.path(), fifo)});
    ASSERT_TRUE(wait_until_answers(sock())) << d.err();

    const auto samples = test_signal(48000 * 6);
    std::vector<char> heard;
    int writes = 0;
    play_in_time(sock(), samples, [&](size_t) {
      if (reader >= 0) read_some(reader, heard, c.read_bytes);
      if (++writes % 10 == 0) every_card_answers(sock(), 2);
    });
    if (HasFatalFailure()) return;
    ASSERT_EQ(heard.size(), c.read_bytes) << d.err();
    const auto* sent = reinterpret_cast<const char*>(samples.data());
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), sent)) << "what the output heard is not the stream";
    const std::string stuck = "velgor-driver: ALSA output velgortest for card 0, instance 0: no answer within 2 s";
    EXPECT_EQ(occurrences(d.err(), stuck), 1u) << d.err();
    EXPECT_EQ(occurrences(d.err(), "no more output for this stream"), 1u) << d.err();

    // The next stream plays, without output while the call hangs.
    SocketClient next(sock());
    int32_t id = 0;
    open_prepared(next, id);
    if (HasFatalFailure()) return;
    EXPECT_NE(d.err().find("ALSA output velgortest for card 0, instance 0: the device has not answered"),
              std::string::npos)
        << d.err();
    ASSERT_EQ(next.roundtrip(frame(REQ_PCM_CLOSE, &id, 4, nullptr, 0))->status(), 0);
    every_card_answers(sock(), 2);
    EXPECT_EQ(d.stop(), 0) << d.err();
    if (reader >= 0) ::close(reader);
  }
}

// Frames that say where they are in the stream: frame i holds i.
std::vector<int16_t> numbered_frames(uint32_t frames) {
  std::vector<int16_t> s(size_t(frames) * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    s[2 * i] = int16_t(i & 0xffff);
    s[2 * i + 1] = int16_t(i >> 16);
  }
  return s;
}

// A card far ahead of its output (the free clock plays 4 s at once into a
// pipe read only once the stream is closed): the stream's close is
// answered while the output still waits, what the output queued reaches
// the device once it is read, and what it dropped are whole frames of the
// newest: the device gets the stream's first half second whole, then later
// frames in order.
TEST_F(ServiceTest, AnAlsaOutputBehindItsCardKeepsTheFramesItQueuedAndDropsTheNewest) {
  const std::string fifo = dir.path() + "/alsa-out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Driver d(dir.path(), {"--socket", sock(), "--clock", "free", "--output", "alsa:velgortest", "--card",
                        plain_card(dir.path())},
           {"ALSA_CONFIG_PATH=" + file_output_conf(dir.path(), fifo)});
  ASSERT_TRUE(wait_until_answers(sock())) << d.err();
  constexpr uint32_t kFrames = 48000 * 4;
  const auto samples = numbered_frames(kFrames);
  play_over_socket(sock(), samples);
  if (HasFatalFailure()) return;

  // Read until the output closes the device.
  std::vector<char> bytes;
  char chunk[65536];
  for (;;) {
    pollfd p{reader, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the output never closed the device\n" << d.err();
    const ssize_t n = ::read(reader, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0 && errno == EAGAIN) continue;
    ASSERT_GT(n, 0);
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(reader);
  ASSERT_EQ(bytes.size() % 4, 0u);
  const size_t got = bytes.size() / 4;
  EXPECT_LT(got, size_t(kFrames)) << "nothing was dropped: the pipe did not hold the output up";
  ASSERT_GE(got, size_t(24000)) << "less than the half second queued reached the device\n" << d.err();
  std::vector<uint32_t> index(got);
  for (size_t k = 0; k < got; ++k) {
    uint16_t lo, hi;
    std::memcpy(&lo, bytes.data() + 4 * k, 2);
    std::memcpy(&hi, bytes.data() + 4 * k + 2, 2);
    index[k] = uint32_t(hi) << 16 | lo;
  }
  for (size_t k = 0; k < 24000; ++k) ASSERT_EQ(index[k], k) << "frame " << k;
  for (size_t k = 1; k < got; ++k) ASSERT_GT(index[k], index[k - 1]) << "frame " << k;
  ASSERT_LT(index.back(), kFrames);
  EXPECT_EQ(d.stop(), 0) << d.err();
}

// The output's sound server stops where it is, mid-stream: the same as a
// pipe nobody reads, and what the server's sink heard before is the stream.
class HungAlsaOutputServiceTest : public ServiceTest,
                                  public ::testing::WithParamInterface<velgor::testing::ServerKind> {};

// Where the 32 samples from heard[first] begin in `sound`, anywhere.
std::optional<size_t> found_in(const std::vector<int16_t>& sound, const std::vector<int16_t>& heard, size_t first) {
  if (first + 32 > heard.size()) return std::nullopt;
  for (size_t at = 0; at + 32 <= sound.size(); at += 2) {
    if (std::equal(heard.begin() + ptrdiff_t(first), heard.begin() + ptrdiff_t(first + 32),
                   sound.begin() + ptrdiff_t(at))) {
      return at;
    }
  }
  return std::nullopt;
}

TEST_P(HungAlsaOutputServiceTest, AFrozenServerHoldsUpNothingAndWhatItHeardIsTheStream) {
  velgor::testing::SoundServer server(GetParam());
  if (!server.missing().empty()) GTEST_SKIP() << server.missing();
  ASSERT_TRUE(server.ready()) << server.log();
  ASSERT_EQ(server.pactl({"set-sink-volume", velgor::testing::kSinkName, "100%"}).exit_code(), 0);
  auto d = start({"--output", server.card(), "--card", plain_card(dir.path()), "--card", "emu10k1"});
  const std::string recording = dir.path() + "/heard.raw";
  velgor::testing::SinkMonitor monitor(server, recording, 12);

  // Frozen once the sink has been heard for half a second (PulseAudio's
  // monitor may start a second or two into a stream), or 4 s in; the call
  // hangs 2 s at most later.
  constexpr size_t kHeardBeforeFreeze = 48000 * 4 / 2;  // bytes
  const auto samples = test_signal(48000 * 7);
  bool frozen = false;
  int writes = 0;
  play_in_time(sock(), samples, [&](size_t frames) {
    ++writes;
    if (!frozen && writes % 10 == 0) {
      const std::string so_far = read_file(recording);
      const size_t sound_from = so_far.find_first_not_of('\0');
      const bool heard = sound_from != std::string::npos && so_far.size() - sound_from >= kHeardBeforeFreeze;
      if (heard || frames >= 48000 * 4) {
        server.freeze();
        frozen = true;
      }
    }
    if (writes % 10 == 0) every_card_answers(sock(), 2);
  });
  if (HasFatalFailure()) {
    server.thaw();
    return;
  }
  const std::string stuck =
      "velgor-driver: ALSA output " + server.alsa_name() + " for card 0, instance 0: no answer within 2 s";
  EXPECT_EQ(occurrences(d->err(), stuck), 1u) << d->err();
  every_card_answers(sock(), 2);
  EXPECT_EQ(d->stop(), 0) << d->err();
  server.thaw();

  if (!velgor::testing::sink_comparison_unreliable(server.kind()).empty()) return;
  const std::vector<int16_t> heard = monitor.samples();
  size_t first = 0;
  while (first < heard.size() && heard[first] == 0) ++first;
  first -= first % 2;
  size_t end = heard.size();
  while (end > first && heard[end - 1] == 0) --end;
  ASSERT_GE(end - first, kHeardBeforeFreeze / 2) << "less than half a second was heard before the freeze\n"
                                                 << d->err() << server.log();
  const auto at = found_in(samples, heard, first);
  ASSERT_TRUE(at) << "what the sink heard is not the stream\n" << d->err();
  ASSERT_LE(*at + (end - first), samples.size());
  EXPECT_TRUE(std::equal(heard.begin() + ptrdiff_t(first), heard.begin() + ptrdiff_t(end),
                         samples.begin() + ptrdiff_t(*at)))
      << "what the sink heard before the freeze is not one piece of the stream";
}

// The output is tried once at start, within the same deadline: a server
// that hangs there stops the driver, saying so (PulseAudio's plugin waits
// for its server to answer; PipeWire's opens without a word from it, and
// the driver serves).
TEST_P(HungAlsaOutputServiceTest, AFrozenServerAtStartHoldsItUpNoLongerThanTheDeadline) {
  velgor::testing::SoundServer server(GetParam());
  if (!server.missing().empty()) GTEST_SKIP() << server.missing();
  ASSERT_TRUE(server.ready()) << server.log();
  server.freeze();
  Driver d(dir.path(), {"--socket", sock(), "--output", server.card()});
  const auto until = std::chrono::steady_clock::now() + 10s;
  int status = -1;
  bool served = false;
  while (status < 0 && !served && std::chrono::steady_clock::now() < until) {
    status = d.wait_exit(1s);
    served = status < 0 && answers(sock());
  }
  server.thaw();
  if (served) {
    EXPECT_EQ(d.stop(), 0) << d.err();
    return;
  }
  EXPECT_EQ(status, 1) << "it neither served nor stopped\n" << d.err();
  EXPECT_NE(d.err().find("cannot open the ALSA device \"" + server.alsa_name() + "\": it did not answer within 2 s"),
            std::string::npos)
      << d.err();
}

INSTANTIATE_TEST_SUITE_P(Servers, HungAlsaOutputServiceTest,
                         ::testing::Values(velgor::testing::ServerKind::pulseaudio,
                                           velgor::testing::ServerKind::pipewire),
                         [](const ::testing::TestParamInfo<velgor::testing::ServerKind>& p) {
                           return std::string(velgor::testing::server_name(p.param));
                         });

TEST_F(ServiceTest, AnUnusableOutputOrCaptureFileStopsItAtStart) {
  const std::string conf = dir.path() + "/empty.conf";
  std::ofstream(conf) << "\n";
  Driver alsa(dir.path(), {"--socket", sock(), "--output", "alsa:nosuchdevice"}, {"ALSA_CONFIG_PATH=" + conf});
  EXPECT_EQ(alsa.wait_exit(), 1);
  EXPECT_NE(alsa.err().find("nosuchdevice"), std::string::npos) << alsa.err();
  Driver capture(dir.path(), {"--socket", sock(), "--capture-file", dir.path() + "/missing.wav"});
  EXPECT_EQ(capture.wait_exit(), 1);
  EXPECT_NE(capture.err().find("missing.wav"), std::string::npos) << capture.err();
}

TEST_F(ServiceTest, AnAlsaCardThatCannotBeOpenedStopsItNamingTheDevice) {
  const std::string conf = dir.path() + "/empty.conf";
  std::ofstream(conf) << "\n";
  Driver missing(dir.path(), {"--socket", sock(), "--card", plain_card(dir.path()), "--card", "alsa:nosuchdevice"},
                 {"ALSA_CONFIG_PATH=" + conf});
  EXPECT_EQ(missing.wait_exit(), 2);
  EXPECT_NE(missing.err().find("\"nosuchdevice\""), std::string::npos) << missing.err();
  EXPECT_NE(missing.err().find("aplay -L"), std::string::npos) << missing.err();
  Driver nameless(dir.path(), {"--socket", sock(), "--card", "alsa:"});
  EXPECT_EQ(nameless.wait_exit(), 2);
  EXPECT_NE(nameless.err().find("alsa:NAME needs a NAME"), std::string::npos) << nameless.err();
}

// 64 clients at once, each making a fresh connection per request as the
// library does: waits, reads and writes mixed.
TEST_F(ServiceTest, OutOfDescriptorsIdleConnectionsMakeRoomWithoutSpinning) {
  // The driver inherits a low descriptor limit; more clients connect than it
  // can accept.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto d = std::make_unique<Driver>(dir.path(), std::vector<std::string>{"--socket", sock()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(wait_until_answers(sock())) << d->err();

  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<SocketClient>(sock()));
  std::this_thread::sleep_for(200ms);
  const long before = cpu_ticks(d->pid());
  std::this_thread::sleep_for(1s);
  const long used = cpu_ticks(d->pid()) - before;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(used, ticks_per_second / 4) << "the driver spun on its listening socket";

  // A new client is answered while the idle ones are still there: the
  // driver closes the one silent longest to make room.
  for (int i = 0; i < 5; ++i) {
    const auto r = SocketClient(sock()).roundtrip(kVersion);
    ASSERT_TRUE(r) << "a new client waited for a descriptor";
    EXPECT_EQ(r->word(), 111);
  }
  clients.clear();
  EXPECT_TRUE(wait_until_answers(sock())) << "no longer accepting after descriptors came free";
}

TEST_F(ServiceTest, AFloodOfNewConnectionsDoesNotHoldUpAnEstablishedOne) {
  const std::string log = dir.path() + "/requests.log";
  auto d = start({"--log", log});
  SocketClient established(sock());
  ASSERT_EQ(established.roundtrip(kVersion)->word(), 111);
  // While the driver is stopped, 300 clients connect and ask; then the
  // established one asks. The driver finds them all ready at once.
  ASSERT_EQ(::kill(d->pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped(d->pid()));
  std::vector<std::unique_ptr<SocketClient>> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(std::make_unique<SocketClient>(sock()));
    ASSERT_TRUE(flood.back()->ok() && flood.back()->send_bytes(kVersion)) << i;
  }
  ASSERT_TRUE(established.send_bytes(frame(REQ_GET_CARD_COUNT, nullptr, 0, "\0\0\0", 4)));
  ASSERT_EQ(::kill(d->pid(), SIGCONT), 0);
  const auto mine = established.receive();
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->word(), 1);
  for (auto& c : flood) {
    const auto r = c->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->word(), 111);
  }
  EXPECT_EQ(d->stop(), 0);
  // The log lists the requests in the order served: the established
  // connection's comes after at most a turn's worth of new ones.
  std::istringstream lines(read_file(log));
  int versions_before = 0;
  for (std::string line; std::getline(lines, line) && line.find("code=72 ") == std::string::npos;) {
    if (line.find("code=65 ") != std::string::npos) ++versions_before;
  }
  EXPECT_LE(versions_before, 64);
}

TEST_F(ServiceTest, AStreamIsServedAheadOfAFloodOfBusyControlClients) {
  const std::string log = dir.path() + "/requests.log";
  auto d = start({"--log", log, "--card", plain_card(dir.path())});
  SocketClient player(sock());
  int32_t id = 0;
  open_prepared(player, id);
  if (HasFatalFailure()) return;
  std::vector<std::unique_ptr<SocketClient>> flood;
  for (int i = 0; i < 200; ++i) {
    flood.push_back(std::make_unique<SocketClient>(sock()));
    ASSERT_TRUE(flood.back()->roundtrip(kVersion)) << i;
  }
  // While the driver is stopped, every control client sends sixteen
  // requests, and then the player its next block. The driver finds them all
  // ready at once.
  ASSERT_EQ(::kill(d->pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped(d->pid()));
  const std::vector<std::byte> count = frame(REQ_GET_CARD_COUNT, nullptr, 0, "\0\0\0", 4);
  constexpr int kEach = 16;
  std::vector<std::byte> requests;
  for (int i = 0; i < kEach; ++i) requests.insert(requests.end(), count.begin(), count.end());
  for (auto& c : flood) ASSERT_TRUE(c->send_bytes(requests));
  const std::vector<int16_t> samples = test_signal(480);
  const request_block w = block(id, 0, 0, int32_t(samples.size() * 2));
  ASSERT_TRUE(player.send_bytes(frame(REQ_PCM_WRITE, &w, sizeof w, samples.data(), uint32_t(samples.size() * 2))));
  ASSERT_EQ(::kill(d->pid(), SIGCONT), 0);
  const auto written = player.receive();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->result(), int(samples.size() * 2));
  for (auto& c : flood) {
    for (int i = 0; i < kEach; ++i) {
      const auto r = c->receive();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->word(), 1);
    }
  }
  EXPECT_EQ(d->stop(), 0);
  // The log lists the requests in the order served. The player's connection
  // has a thread of its own, so its write waits for none of the 3200 control
  // requests, only for that thread to run: it comes within the first half
  // of them even on a loaded machine, never after them all.
  std::istringstream lines(read_file(log));
  int counts_before = 0;
  bool written_seen = false;
  for (std::string line; std::getline(lines, line) && !written_seen;) {
    if (line.find("code=72 ") != std::string::npos) ++counts_before;
    written_seen = line.find("code=99 ") != std::string::npos;
  }
  EXPECT_TRUE(written_seen);
  EXPECT_LE(counts_before, 200 * kEach / 2);
}

TEST_F(ServiceTest, SilentConnectionsAreClosedButWaitsAndStreamsAreKept) {
  auto d = start({"--idle-timeout", "0.3", "--card", plain_card(dir.path())});
  SocketClient silent(sock());
  SocketClient half(sock());  // half a request, then nothing
  ASSERT_TRUE(half.send_bytes({kVersion.begin(), kVersion.begin() + 10}));
  SocketClient waiter(sock());
  ASSERT_TRUE(waiter.send_bytes(frame(REQ_MIXER_WAIT, block(0, 1500), int32_t{0})));
  SocketClient player(sock());
  int32_t id = 0;
  open_prepared(player, id);
  if (HasFatalFailure()) return;

  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  // The wait runs its whole course, far beyond the idle time.
  const auto r = waiter.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->word(), VELGOR_ETIMEDOUT);
  // The player was silent as long, and its stream is still there.
  const request_block st = block(id);
  const auto status = player.roundtrip(frame(REQ_PCM_STATUS, st, snd_pcm_status{}));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->result(), 0);
  EXPECT_EQ(d->stop(), 0);
}

// Resident memory of a process, in KiB.
long rss_kib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ServiceTest, MemoryFollowsWhatArrivesNotWhatFramesAnnounce) {
  auto d = start();
  const long idle = rss_kib(d->pid());
  // 200 connections each announce a 4 MB write and send 136 bytes of it.
  const request_block w = block(1, 0, 0, int32_t(wire::kMaxPcmBytes));
  const std::vector<std::byte> samples(wire::kMaxPcmBytes);
  auto announced = frame(REQ_PCM_WRITE, &w, sizeof w, samples.data(), wire::kMaxPcmBytes);
  announced.resize(136);
  std::vector<std::unique_ptr<SocketClient>> clients;
  for (int i = 0; i < 200; ++i) {
    clients.push_back(std::make_unique<SocketClient>(sock()));
    ASSERT_TRUE(clients.back()->send_bytes(announced)) << i;
  }
  // Served after the 200 of them: their bytes have been read.
  EXPECT_EQ(SocketClient(sock()).roundtrip(kVersion)->word(), 111);
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(rss_kib(d->pid()) - idle, 32 * 1024) << "idle at " << idle << " KiB";
}

// Senders that each announce a 4 MiB write, send 2 MiB of it and then
// nothing; one the driver closes connects again and does the same.
class HalfFrameFlood {
 public:
  HalfFrameFlood(const std::string& sock, int senders) : sock_(sock), conns_(size_t(senders)) {
    const request_block w = block(1, 0, 0, int32_t(wire::kMaxPcmBytes));
    const std::vector<std::byte> samples(wire::kMaxPcmBytes / 2);
    frame_ = frame(REQ_PCM_WRITE, &w, sizeof w, nullptr, 0);
    frame_.insert(frame_.end(), samples.begin(), samples.end());
    auto& h = *reinterpret_cast<wire::FrameHeader*>(frame_.data());
    h.data_size = wire::kMaxPcmBytes;
    thread_ = std::thread([this] { run(); });
  }
  ~HalfFrameFlood() {
    stop_ = true;
    thread_.join();
    for (const Sender& c : conns_) if (c.fd >= 0) ::close(c.fd);
  }
  size_t sent() const { return sent_; }
  int reconnects() const { return reconnects_; }

 private:
  struct Sender {
    int fd = -1;
    size_t off = 0;
  };
  void connect(Sender& c) {
    if (c.fd >= 0) ::close(c.fd), ++reconnects_;
    c = {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), 0};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  void run() {
    for (Sender& c : conns_) connect(c);
    while (!stop_) {
      bool moved = false;
      for (Sender& c : conns_) {
        if (c.off == frame_.size()) {
          // Sent all it will: it only notices when the driver closes it.
          char b;
          if (::recv(c.fd, &b, 1, MSG_DONTWAIT) == 0) connect(c);
          continue;
        }
        const ssize_t n = ::send(c.fd, frame_.data() + c.off, frame_.size() - c.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.off += size_t(n);
          sent_ += size_t(n);
          moved = true;
        } else if (n < 0 && errno != EAGAIN) {
          connect(c);
        }
      }
      if (!moved) std::this_thread::sleep_for(2ms);
    }
  }
  std::string sock_;
  std::vector<Sender> conns_;
  std::vector<std::byte> frame_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

class HalfFrames : public ServiceTest, public ::testing::WithParamInterface<int> {};

// The half-sent frames cannot spend the budget for everyone: a client that
// starts up and reads a control is answered all along, while the senders
// keep coming back; and the driver holds no more than its budget. (How fast
// it is answered is measured by bench/load/half_frames.sh, not here.)
TEST_P(HalfFrames, OtherClientsAreServedAndMemoryStaysWithinTheBudget) {
  // Idle connections are closed late: only the new rules can free the room.
  auto d = start({"--idle-timeout", "600"});
  const long idle = rss_kib(d->pid());
  HalfFrameFlood flood(sock(), GetParam());
  // About the budget has been sent (some of it waits in the sockets).
  constexpr size_t kSpent = 120u << 20;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (flood.sent() < kSpent && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(flood.sent(), kSpent);
  until = std::chrono::steady_clock::now() + 60s;
  long peak = 0;
  // Ten clients, and as many more as it takes to see the driver close a
  // stalled sender (within a minute).
  for (int round = 0; round < 10 || (flood.reconnects() == 0 && std::chrono::steady_clock::now() < until); ++round) {
    SocketClient c(sock());
    const auto version = c.roundtrip(kVersion);
    ASSERT_TRUE(version) << "client " << round << " was not served";
    ASSERT_EQ(version->word(), REQUIRED_DRIVER_VERSION);
    const auto count = c.roundtrip(word_frame(REQ_GET_CTL_COUNT, 0, 4));
    ASSERT_TRUE(count) << round;
    const int32_t controls = count->word();
    ASSERT_GT(controls, 0);
    const auto list = c.roundtrip(word_frame(REQ_GET_CTL_LIST, 0, uint32_t(controls) * sizeof(snd_ctl_elem_id)));
    ASSERT_TRUE(list && list->status() == 0) << round;
    const auto value = c.roundtrip(frame(REQ_GET_CTL_VALUE, int32_t{1}, snd_ctl_elem_value{}));
    ASSERT_TRUE(value && value->status() == 0) << round;
    peak = std::max(peak, rss_kib(d->pid()));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(flood.reconnects(), 0) << "no stalled sender was closed";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep shadow and freed memory
  EXPECT_LT(peak - idle, 128 * 1024 + 16 * 1024) << "idle at " << idle << " KiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Senders, HalfFrames, ::testing::Values(70, 500));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory back
TEST_F(ServiceTest, TheMemoryOfAFloodOfConnectionsGoesBackOnceTheyHaveGone) {
  constexpr int kFlood = 3000;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < kFlood + 200) GTEST_SKIP() << "needs " << kFlood + 200 << " descriptors";
  rlimit raised = old;
  raised.rlim_cur = std::max<rlim_t>(old.rlim_cur, kFlood + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  auto d = start();  // inherits the raised limit
  const long before = rss_kib(d->pid());
  {
    std::vector<std::unique_ptr<SocketClient>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<SocketClient>(sock()));
      const auto r = flood.back()->roundtrip(kVersion);
      ASSERT_TRUE(r) << i;
    }
    // The flood cost memory, or the test shows nothing.
    ASSERT_GT(rss_kib(d->pid()) - before, 4 * 1024) << "before: " << before << " KiB";
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Within 2 MiB of before again, once the driver has seen them all go.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (rss_kib(d->pid()) - before >= 2 * 1024 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(rss_kib(d->pid()) - before, 2 * 1024) << "before: " << before << " KiB";
}
#endif

TEST_F(ServiceTest, AClientThatReadsNoRepliesIsReadNoFurther) {
  auto d = start();
  const long idle = rss_kib(d->pid());
  {
    SocketClient c(sock());
    timeval tv{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Requests of 1 MB whose replies are as long, sent until the driver
    // takes no more for a second.
    const auto list = word_frame(REQ_GET_CTL_LIST, 0, 1 << 20);
    int sent = 0;
    while (sent < 100 && c.send_bytes(list)) ++sent;
    EXPECT_LT(sent, 10);
    EXPECT_LT(rss_kib(d->pid()) - idle, 32 * 1024) << "idle at " << idle << " KiB";
  }
  // Others are served all along, and once the client is gone its memory is too.
  EXPECT_EQ(SocketClient(sock()).roundtrip(kVersion)->word(), 111);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer holds freed memory back on purpose
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(rss_kib(d->pid()) - idle, 8 * 1024) << "idle at " << idle << " KiB";
#endif
}

TEST_F(ServiceTest, SixtyFourConcurrentClientsAreAllAnsweredAndNothingLeaks) {
  constexpr int kControls = 24;
  std::string controls;
  for (int i = 0; i < kControls; ++i) {
    controls += std::string(i ? "," : "") + R"({"name": "Load )" + std::to_string(i) +
                R"(", "type": "integer", "count": 1, "min": 0, "max": 1000000, "value": [0]})";
  }
  const std::string card = dir.path() + "/load.json";
  std::ofstream(card) << R"({"driver": "Load", "name": "Load", "controls": [)" << controls << "]}";
  auto d = start({"--card", card});
  const int fds_before = settled_fd_count(d->pid());
  ASSERT_GT(fds_before, 0);

  constexpr int kWaiters = 16, kWriters = kControls, kReaders = 64 - kWaiters - kWriters;
  constexpr int kRounds = 40;
  std::atomic<int> answered{0}, failed{0}, woken{0};
  std::vector<std::thread> threads;
  const auto value_frame = [](uint32_t code, int32_t numid, int32_t x) {
    snd_ctl_elem_value v{};
    v.value.integer[0] = x;
    return frame(code, numid, v);
  };
  for (int w = 0; w < kWaiters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds / 4; ++i) {
        const auto r = SocketClient(sock()).roundtrip(frame(REQ_MIXER_WAIT, block(0, 200), int32_t{0}));
        if (!r || r->status() != 0 || (r->word() != VELGOR_ETIMEDOUT && r->word() < 0)) { ++failed; continue; }
        ++answered;
        if (r->word() >= 0) ++woken;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const int32_t numid = w + 1;
      for (int i = 1; i <= kRounds; ++i) {
        const int32_t x = w * 1000 + i;
        const auto put = SocketClient(sock()).roundtrip(value_frame(REQ_PUT_CTL_VALUE, numid, x));
        const auto got = SocketClient(sock()).roundtrip(value_frame(REQ_GET_CTL_VALUE, numid, 0));
        if (!put || put->status() != 0 || !got ||
            got->record<snd_ctl_elem_value>().value.integer[0] != x) {
          ++failed;  // a write lost, or someone else's value
          continue;
        }
        answered += 2;
      }
    });
  }
  for (int w = 0; w < kReaders; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto r = SocketClient(sock()).roundtrip(word_frame(REQ_GET_CTL_COUNT, 0, 4));
        if (r && r->word() == kControls) ++answered;
        else ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kWaiters * (kRounds / 4) + kWriters * kRounds * 2 + kReaders * kRounds);
  EXPECT_GT(woken.load(), 0);

  // Every connection is closed again: the driver holds no more descriptors.
  EXPECT_EQ(settled_fd_count(d->pid()), fds_before);
  EXPECT_EQ(d->stop(), 0);
}

}  // namespace
}  // namespace velgor::driver
