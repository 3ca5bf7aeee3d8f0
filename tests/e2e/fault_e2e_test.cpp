// The driver stopped (SIGSTOP), killed or replaced while the programs run:
// each ends with a clear message and a failure status within its deadline,
// and a recording is never left torn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "harness.h"

#ifndef VELGOR_TEST_CTL_BIN
#error "VELGOR_TEST_CTL_BIN must name the velgor-ctl program"
#endif
#ifndef VELGOR_TEST_PLAY_BIN
#error "VELGOR_TEST_PLAY_BIN must name the velgor-play program"
#endif

namespace velgor::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kTimeoutMs = 500;
// One wait slice (1 s) and one request deadline, with room for a loaded machine.
constexpr auto kDeadline = 1000ms + std::chrono::milliseconds(kTimeoutMs) + 3s;

enum class Fault { Stop, Kill, Restart };

const char* fault_name(Fault f) {
  return f == Fault::Stop ? "stop" : f == Fault::Kill ? "kill" : "restart";
}

ProgramResult run(const std::string& bin, std::vector<std::string> args, const std::string& dev) {
  args.insert(args.begin(), bin);
  return run_program(args, dev, 60);
}

class DriverFault : public ::testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    ::setenv("VELGOR_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
    ASSERT_TRUE(driver->ready()) << driver->output();
  }
  void TearDown() override {
    ::unsetenv("VELGOR_TIMEOUT_MS");
    if (driver->pid() > 0) ::kill(driver->pid(), SIGCONT);
  }

  // Does the fault to the driver; returns when it was done.
  Clock::time_point inflict(Fault f) {
    const auto at = Clock::now();
    if (f == Fault::Stop) {
      ::kill(driver->pid(), SIGSTOP);
    } else {
      ::kill(driver->pid(), SIGKILL);
      if (f == Fault::Restart) {
        // A new driver on the same socket: the program's stream and wait
        // belonged to the old one.
        const std::string path = driver->socket_path();
        driver->stop();
        replacement = std::make_unique<DriverProcess>(
            std::vector<std::string>{"--card", write_deep_buffer_card(files.path())}, path);
      }
    }
    return at;
  }

  // Runs the program on the driver, does the fault once it has been at work
  // for `settle`, and checks that it fails with `message` within the deadline.
  void expect_fails_under_fault(const std::string& bin, const std::vector<std::string>& args,
                                std::chrono::milliseconds settle, const std::string& message) {
    const std::string dev = driver->socket_path();
    auto running = std::async(std::launch::async, [&] { return run(bin, args, dev); });
    std::this_thread::sleep_for(settle);
    const auto at = inflict(GetParam());
    const ProgramResult r = running.get();
    EXPECT_LT(Clock::now() - at, kDeadline);
    EXPECT_EQ(r.exit_code(), 1) << r.err;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }

  TempDir files;
  std::unique_ptr<DriverProcess> driver = std::make_unique<DriverProcess>(
      std::vector<std::string>{"--card", write_deep_buffer_card(files.path())});
  std::unique_ptr<DriverProcess> replacement;
};

TEST_P(DriverFault, CtlWaitEnds) {
  // In its wait by 700 ms.
  expect_fails_under_fault(VELGOR_TEST_CTL_BIN, {"wait"}, 700ms,
                           "the driver stopped answering or went away");
}

TEST_P(DriverFault, PlayingEnds) {
  // A tone longer than the buffer: the fault comes while it is still writing.
  expect_fails_under_fault(VELGOR_TEST_PLAY_BIN, {"--tone", "440", "--duration", "60"}, 700ms,
                           "velgor-play: ");
}

// All of a short tone fits the buffer, so the fault comes in the final
// drain: the end was never heard, and that is a failure.
TEST_P(DriverFault, PlayingFailsWhenTheDriverGoesInTheFinalDrain) {
  expect_fails_under_fault(VELGOR_TEST_PLAY_BIN, {"--tone", "440", "--duration", "4"}, 1200ms,
                           "lost the stream before the end was played");
}

TEST_P(DriverFault, RecordingEndsWithAWholeFile) {
  const std::string wav = files.path() + "/take.wav";
  expect_fails_under_fault(VELGOR_TEST_PLAY_BIN, {"--record", wav, "--duration", "60"}, 700ms,
                           "read failed");
  // The header says exactly what the file holds.
  std::ifstream in(wav, std::ios::binary);
  ASSERT_TRUE(in.good());
  unsigned char head[44] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  ASSERT_EQ(in.gcount(), 44);
  const auto le32 = [&](int offset) {
    return uint32_t(head[offset]) | uint32_t(head[offset + 1]) << 8 |
           uint32_t(head[offset + 2]) << 16 | uint32_t(head[offset + 3]) << 24;
  };
  struct stat st {};
  ASSERT_EQ(::stat(wav.c_str(), &st), 0);
  EXPECT_EQ(std::memcmp(head, "RIFF", 4), 0);
  EXPECT_EQ(le32(4), uint32_t(st.st_size) - 8);
  EXPECT_EQ(le32(40), uint32_t(st.st_size) - 44);
  EXPECT_GT(le32(40), 0u);  // it did record before the fault
}

INSTANTIATE_TEST_SUITE_P(Faults, DriverFault,
                         ::testing::Values(Fault::Stop, Fault::Kill, Fault::Restart),
                         [](const auto& p) { return std::string(fault_name(p.param)); });

// A driver that is stopped before the program starts: the start-up that
// runs before main ends within its deadline and says what happened.
TEST(StoppedDriver, CommandsEndWithinTheDeadline) {
  ::setenv("VELGOR_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1);
  DriverProcess driver;
  ASSERT_TRUE(driver.ready()) << driver.output();
  ::kill(driver.pid(), SIGSTOP);
  const std::vector<std::vector<std::string>> commands = {
      {VELGOR_TEST_CTL_BIN, "cards"},
      {VELGOR_TEST_CTL_BIN, "get", "Master Playback Volume"},
      {VELGOR_TEST_CTL_BIN, "wait", "100"},
      {VELGOR_TEST_PLAY_BIN, "--list"},
      {VELGOR_TEST_PLAY_BIN, "--tone", "440", "--duration", "1"},
  };
  for (const auto& argv : commands) {
    const auto start = Clock::now();
    const ProgramResult r = run_program(argv, driver.socket_path(), 60);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kTimeoutMs) + 3s) << argv[1];
    EXPECT_NE(r.exit_code(), 0) << argv[1];
    EXPECT_NE(r.err.find("did not answer within 500 ms"), std::string::npos) << argv[1] << r.err << driver.output();
  }
  ::kill(driver.pid(), SIGCONT);
  ::unsetenv("VELGOR_TIMEOUT_MS");
}

}  // namespace
}  // namespace velgor::testing
