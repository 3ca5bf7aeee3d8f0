// velgor-ctl end to end against a real velgor-driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "e2e_util.h"
#include "harness.h"
#include "hostile_server.h"
#include "sound_server.h"
#include "wavfile/wav.h"

#if !defined(VELGOR_TEST_CTL_BIN) || !defined(VELGOR_TEST_PLAY_BIN)
#error "VELGOR_TEST_CTL_BIN and VELGOR_TEST_PLAY_BIN must name the tools"
#endif

namespace velgor::testing {
namespace {

// Puts the program's path in front, so that a case lists just what a user types after the program
// name. The vector is taken by value, which lets the insert work on a copy and leaves the caller's
// table as it was for failure messages.
ProgramResult ctl(std::vector<std::string> args, const std::string& device) {
  args.insert(args.begin(), VELGOR_TEST_CTL_BIN);
  return run_program(args, device);
}

struct CtlCase {
  std::vector<std::string> args;
  int exit_code;
  // An empty string here or in err matches any output, because find("") gives 0. So "" means not
  // checked here, and the stricter emptiness rules come from the exit code in run_cases.
  std::string out;  // must appear in stdout
  std::string err;  // must appear in stderr
};

// Runs velgor-ctl for each case in order: later cases see what earlier ones set.
// A success says nothing on stderr, a usage error nothing on stdout.
void run_cases(const std::vector<CtlCase>& cases, const std::string& device) {
  // The checks do not stop the loop, so one failed case is followed by the rest. Where cases build
  // on each other, read the first failure first: a later one may only be its echo.
  for (const CtlCase& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    const ProgramResult r = ctl(c.args, device);
    EXPECT_EQ(r.exit_code(), c.exit_code) << line << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    // Exit code 1 has no rule of its own: such a run may have printed something before it failed,
    // so just the two substring checks apply to it.
    if (c.exit_code == 0) {
      EXPECT_EQ(r.err, "") << line;
    } else if (c.exit_code == 2) {
      EXPECT_EQ(r.out, "") << line;
    }
  }
}

class CtlE2E : public ::testing::Test {
 protected:
  // Must stay declared before driver. Members are built in this order and the driver's arguments
  // already use files.path(), and they are destroyed in reverse, so the driver ends before its
  // directory is removed.
  TempDir files;
  DriverProcess driver{{"--card", write_value_card(files.path())}};
};

TEST_F(CtlE2E, Commands) {
  ASSERT_TRUE(driver.ready()) << driver.output();
  // The order matters: the list cases expect the values from the card file, so they stand before
  // the first set. A single value fills the whole control, as "9" gives 9,9. Big Counter starts at
  // 4294967301, which is 2^32 + 5, so a value cut to 32 bits would show up as 5. "Front Playback
  // Volume" without an index means index 0, and the card has that name at index 1 alone, hence the
  // failing get.
  const std::vector<CtlCase> cases = {
      {{"--help"}, 0, "Usage: velgor-ctl [-c CARD] COMMAND", ""},
      {{"cards"},
       0,
       "card 0: Value Card\n  driver: Audigy2\n  chip family: 3\n  controls: 5\n"
       "  max playback channels: 8\n  pcm instances: 1\n  pcm 0: 'Front' playback=2 capture=0\n",
       ""},
      {{"list"},
       0,
       "numid=2,name='Master Playback Volume',index=0\n  type=integer,values=2,min=0,max=31\n"
       "  values=20,20\n",
       ""},
      {{"list"},
       0,
       "numid=3,name='Capture Source',index=0\n  type=enumerated,values=1,items=4\n"
       "  item 0 'Mic'\n  item 1 'CD'\n  item 2 'Line'\n  item 3 'Mix'\n  values=0\n",
       ""},
      {{"list"},
       0,
       "numid=4,name='Big Counter',index=0\n  type=integer64,values=1,min=0,max=5000000000\n"
       "  values=4294967301\n",
       ""},
      {{"-c", "0", "get", "Front Playback Volume,1"}, 0, "index=1\n  type=integer,values=1,min=5,max=31\n  values=7\n", ""},
      {{"set", "Master Playback Volume", "5,6"}, 0, "values=5,6\n", ""},
      {{"get", "Master Playback Volume"}, 0, "values=5,6\n", ""},
      {{"set", "Master Playback Volume", "9"}, 0, "values=9,9\n", ""},
      {{"set", "Master Playback Volume", "32"}, 1, "",
       "control 'Master Playback Volume': value 32 is outside 0..31"},
      {{"set", "Master Playback Volume", "1,2,3"}, 1, "", "it has 2 values, 3 given"},
      {{"set", "Master Playback Volume", "loud"}, 1, "", "value 'loud' is not a number"},
      {{"set", "Master Playback Switch", "off"}, 0, "values=off\n", ""},
      {{"set", "Capture Source", "Line"}, 0, "values=2\n", ""},
      {{"set", "Capture Source", "Radio"}, 1, "", "value 'Radio' is neither an item nor a number"},
      {{"set", "Big Counter", "2147483647"}, 0, "values=2147483647\n", ""},
      {{"set", "Front Playback Volume,1", "4"}, 1, "", "value 4 is outside 5..31"},
      {{"get", "No Such Control"}, 1, "", "control 'No Such Control',0: no such control on card 0"},
      {{"get", "Front Playback Volume"}, 1, "", "'Front Playback Volume',0: no such control"},
      {{"get", std::string(50, 'x')}, 1, "", "names have at most 43 characters"},
      {{"-c", "3", "list"}, 1, "", "card 3 does not exist (cards 0 to 0)"},
      {{"-c", "-1", "list"}, 2, "", "the card number must be 0 or more"},
      {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
      {{}, 2, "", "no command given"},
      {{"get"}, 2, "", "get needs NAME[,INDEX]"},
      {{"wait", "50"}, 0, "timeout after 50 ms, 0 changes\n", ""},
      {{"wait", "soon"}, 2, "", "wait needs a timeout"},
  };
  run_cases(cases, driver.socket_path());
}

// Options stand before the command; what follows it is the command's own, so a
// negative value is a value.
TEST(CtlE2EArguments, OptionsBeforeTheCommandValuesAfterIt) {
  TempDir files;
  DriverProcess driver({"--card", write_signed_card(files.path())});
  ASSERT_TRUE(driver.ready()) << driver.output();
  // These cases build on each other too. The refused -13 is followed by a get that must still read
  // -12,12, so a rejected set changes nothing. "--" is accepted before the command and before the
  // values, and "--ca" works as a short form of "--card". In "-xc" only the first unknown letter
  // is named. Where an expected message ends in a newline, nothing may follow it: "-1" after get
  // brings no hint about options, while "--help" there does.
  const std::vector<CtlCase> cases = {
      {{"set", "Tone Bass", "-5"}, 0, "values=-5,-5\n", ""},
      {{"set", "Tone Bass", "-12,12"}, 0, "values=-12,12\n", ""},
      {{"set", "Tone Bass", "-13"}, 1, "", "value -13 is outside -12..12"},
      {{"get", "Tone Bass"}, 0, "values=-12,12\n", ""},
      {{"set", "Tone Bass", "--", "-3"}, 0, "values=-3,-3\n", ""},
      {{"--", "set", "Tone Bass", "-4,-2"}, 0, "values=-4,-2\n", ""},
      {{"-c", "0", "--", "get", "Tone Bass"}, 0, "values=-4,-2\n", ""},
      {{"--card=0", "set", "Tone Bass", "-1"}, 0, "values=-1,-1\n", ""},
      {{"-c0", "get", "Tone Bass"}, 0, "values=-1,-1\n", ""},
      {{"--ca", "0", "get", "Tone Bass"}, 0, "values=-1,-1\n", ""},
      {{"-c", "-1", "list"}, 2, "", "the card number must be 0 or more"},
      {{"wait", "-5"}, 2, "", "wait needs a timeout of 0 or more ms"},
      {{"-x", "list"}, 2, "", "velgor-ctl: unknown option '-x'\nTry 'velgor-ctl --help'.\n"},
      {{"--card=0", "-xc", "0", "list"}, 2, "", "unknown option '-x'"},
      {{"-5", "list"}, 2, "", "unknown option '-5'"},
      {{"--bogus", "list"}, 2, "", "unknown option '--bogus'"},
      {{"--bogus=1", "list"}, 2, "", "unknown option '--bogus'\n"},
      {{"--help=1"}, 2, "", "--help takes no value"},
      {{"-c"}, 2, "", "-c needs a card number"},
      {{"--card"}, 2, "", "-c needs a card number"},
      {{"list", "-c", "0"}, 2, "",
       "list takes no arguments (options such as '-c' go before the command)"},
      {{"get", "Tone Bass", "--help"}, 2, "", "get needs NAME[,INDEX] (options such as '--help'"},
      {{"get", "Tone Bass", "-1"}, 2, "", "get needs NAME[,INDEX]\n"},
      {{"--", "--help"}, 2, "", "unknown command '--help'"},
      {{"-h"}, 0, "Options go before the command", ""},
      {{"-c", "0", "--help", "list"}, 0, "Usage: velgor-ctl [-c CARD] COMMAND", ""},
  };
  run_cases(cases, driver.socket_path());
}

TEST_F(CtlE2E, WaitPrintsChangesMadeElsewhere) {
  ASSERT_TRUE(driver.ready()) << driver.output();
  // ctl returns when the program has ended, so the waiter needs its own thread. The lambda holds
  // the driver by reference; that is sound even if an assertion below leaves the test early, since
  // the future made by std::async waits for its thread when destroyed, before the fixture goes.
  auto waiting = std::async(std::launch::async, [&] {
    return ctl({"wait", "6000"}, driver.socket_path());
  });
  // Keep changing for a while so that a slow start of the waiter still sees some.
  for (int i = 0; i < 10; ++i) {
    // Ten pauses of 300 ms spread the changes over at least 3 s, about half of the waiter's 6000
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Alternates between 10 and 9, starting with 10 on a card that holds 20,20, so each write
    // really changes the value.
    const ProgramResult set = ctl({"set", "Master Playback Volume", i % 2 ? "9" : "10"},
                                  driver.socket_path());
    ASSERT_EQ(set.exit_code(), 0) << set.err;
  }
  const ProgramResult r = waiting.get();
  EXPECT_EQ(r.exit_code(), 0) << r.err;
  // The match stops at "values=" because which of the changes the waiter catches depends on
  // timing.
  EXPECT_NE(r.out.find("changed numid=2,name='Master Playback Volume',index=0 values="),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("timeout after 6000 ms"), std::string::npos) << r.out;
}

// A stereo set is one write: no program ever sees one value changed and
// not the other, and a waiter sees one change.
TEST(CtlE2ESet, AllValuesGoInOneRequest) {
  TempDir files;
  const std::string log = files.path() + "/requests.log";
  // The request log is the evidence here: reading the control back would show 3,4 whether it was
  // written in one step or two.
  DriverProcess driver({"--card", write_value_card(files.path()), "--log", log});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ProgramResult r = ctl({"set", "Master Playback Volume", "3,4"}, driver.socket_path());
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  std::ifstream in(log);
  int puts = 0;
  // Read after the set has ended and before the get below runs, so the count covers the set alone.
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix only. The space after 84 keeps longer codes such as
    // 840 from being counted.
    if (line.rfind("code=84 ", 0) == 0) ++puts;
  }
  EXPECT_EQ(puts, 1);
  EXPECT_NE(ctl({"get", "Master Playback Volume"}, driver.socket_path()).out.find("values=3,4\n"),
            std::string::npos);
}

// The shipped card files: each card's family and largest playback channel
// count as the library works them out.
TEST(CtlE2ECards, FamiliesOfTheShippedCardFiles) {
  struct Case {
    const char* file;
    // Empty when the driver name is not to be checked.
    const char* driver;
    int family;
    int max_channels;  // 0: the largest playback instance of the card
  };
  // The order is that of the --card arguments built from it, and so of the card numbers: block i
  // of the output is compared with entry i.
  const Case cases[] = {
      {"audigy2.json", "Audigy2", 3, 8}, {"ymf754.json", "YMF754", 12, 4},
      {"cmi8738.json", "CMI8738", 4, 0}, {"emu10k1.json", "EMU10K1", 1, 6},
      {"generic.json", "", 0, 0},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) {
    args.push_back("--card");
    args.push_back(std::string(VELGOR_TEST_CARDS_DIR) + "/" + c.file);
  }
  DriverProcess driver(args);
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ProgramResult r = ctl({"cards"}, driver.socket_path());
  ASSERT_EQ(r.exit_code(), 0) << r.err;
  // Split the output into one block per card.
  std::vector<std::string> blocks;
  // Blocks are cut where "card " follows a newline, so the same word inside a line does not split
  // one. For "card 0: A\ncard 1: B\n" the newline is found at 9, the first block takes 10
  // characters including it, and the next starts at 10. The newline is kept because the checks
  // below match whole line ends. The last block has no successor: npos serves as the length, which
  // takes the rest, and then ends the loop.
  for (size_t at = r.out.find("card "); at != std::string::npos;) {
    const size_t next = r.out.find("\ncard ", at);
    blocks.push_back(r.out.substr(at, next == std::string::npos ? next : next + 1 - at));
    at = next == std::string::npos ? next : next + 1;
  }
  // Has to stop the test, since the loop below uses the block's position as an index into cases.
  ASSERT_EQ(blocks.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Case& c = cases[i];
    const std::string& b = blocks[i];
    if (*c.driver) {
      EXPECT_NE(b.find(std::string("  driver: ") + c.driver + "\n"), std::string::npos) << b;
    }
    EXPECT_NE(b.find("  chip family: " + std::to_string(c.family) + "\n"), std::string::npos) << b;
    int expected = c.max_channels;
    // Works the number out from the card's own pcm lines: " playback=" is 10 characters long, and
    // stoi stops at the first non-digit, so "2 capture=0" gives 2. A card without such a line
    // keeps 0.
    if (expected == 0) {
      for (size_t at = b.find(" playback="); at != std::string::npos;
           at = b.find(" playback=", at + 1)) {
        expected = std::max(expected, std::stoi(b.substr(at + 10)));
      }
    }
    EXPECT_NE(b.find("  max playback channels: " + std::to_string(expected) + "\n"),
              std::string::npos)
        << b;
  }
}

TEST(CtlE2ENoDriver, RefusedLibraryEndsWithAClearMessage) {
  TempDir dir;
  // A path in a fresh directory where no driver was started.
  const std::string socket = dir.path() + "/ALSA32$";
  for (const char* cmd : {"cards", "list"}) {
    const ProgramResult r = ctl({cmd}, socket);
    EXPECT_EQ(r.exit_code(), 3) << cmd;
    // Compares the whole of stderr, so a second message or a repeated one fails as well.
    EXPECT_EQ(r.err, "velgor-ctl: the VELGOR library did not start: no driver at " + socket +
                         ": start velgor-driver\n")
        << cmd;
    EXPECT_EQ(r.out, "") << cmd;
  }
}

// Another user's driver behind a directory closed to us: the refusal says
// it is a matter of permission, not that there is no driver.
TEST(CtlE2ENoDriver, SocketClosedToUsIsReportedAsPermission) {
  // Only root may switch to another user and group, so the test cannot be set up otherwise.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run velgor-ctl as another user";
  DriverProcess driver;  // root's, in a directory of mode 0700
  ASSERT_TRUE(driver.ready()) << driver.output();
  // setpriv drops the user, the group and the supplementary groups before it starts the tool.
  // Without --clear-groups the process would keep root's extra groups and might get at the
  // directory through one of them.
  const ProgramResult r = run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
       VELGOR_TEST_CTL_BIN, "cards"},
      driver.socket_path());
  // The same status as for an absent driver, so the text is what tells the two apart.
  EXPECT_EQ(r.exit_code(), 3) << r.err;
  EXPECT_NE(r.err.find("permission denied on the driver socket " + driver.socket_path()),
            std::string::npos)
      << r.err;
}

TEST(CtlE2ENoDriver, RefusedForAWrongDriverVersion) {
  // Makes the driver report a version one above the 111 that the library asks for.
  DriverProcess driver({"--driver-version", "112"});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ProgramResult r = ctl({"list"}, driver.socket_path());
  EXPECT_EQ(r.exit_code(), 3);
  EXPECT_NE(r.err.find("driver version 112, need 111"), std::string::npos) << r.err;
}

// 0.2 s of quiet 48 kHz stereo sound in `path`.
void write_short_wav(const std::string& path) {
  // 48000 / 5 is 9600 frames, times 2 channels is 19200 samples, each with the constant value 100.
  // At 2 bytes a sample that makes 38400 bytes of data, the size given to the header.
  const std::vector<int16_t> samples(48000 / 5 * 2, 100);
  std::ofstream out(path, std::ios::binary);
  const auto h = wav::header(wav::kTagPcm, 2, 48000, 16, samples.size() * 2);
  out.write(reinterpret_cast<const char*>(h.data()), std::streamsize(h.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
}

// A tool run against a stand-in driver that answers one request badly.
struct ToolCase {
  // Goes into failure messages only; it has no effect on the run.
  const char* what;
  HostileScript script;
  std::vector<std::string> argv;  // "PLAY" stands for velgor-play, "CTL" for velgor-ctl
  int exit_code;
  std::string err;  // must appear in stderr
  std::string out;  // must appear in stdout
};

class ToolsAgainstABadDriver : public ::testing::Test {
 protected:
  // Keeps the cases with an unanswered request short. The variable belongs to the whole test
  // process, so TearDown has to remove it or later tests would run with the short timeout too.
  void SetUp() override { ::setenv("VELGOR_TIMEOUT_MS", "400", 1); }
  void TearDown() override { ::unsetenv("VELGOR_TIMEOUT_MS"); }
  TempDir dir;
};

TEST_F(ToolsAgainstABadDriver, SayWhatTheDriverDid) {
  const std::string wav = dir.path() + "/short.wav";
  const std::string recording = dir.path() + "/rec.wav";
  write_short_wav(wav);
  const HostileScript well{};
  const HostileScript huge_count{REQ_GET_PCM_INSTANCES, Misbehaviour::Count, 0, INT32_MAX};
  const HostileScript no_card_count{REQ_GET_CARD_COUNT, Misbehaviour::Never};
  // A mixer wait that does not wait answers -19 on a card the driver lost.
  const HostileScript card_lost{REQ_MIXER_WAIT, Misbehaviour::Count, 0, VELGOR_ENODEV};
  const std::string not_started =
      "cannot be used: the library started, but the card count request failed";
  const std::string gone = "card 0 is gone (its sound server ended, or it was unplugged)";
  const std::string uncounted = "card 0: its PCM instances could not be counted";
  // Some failing cases expect output as well: with uncounted instances or a lost card the listing
  // still prints the card's line before the tool exits with 1. In "card 0:  (gone)" the two spaces
  // surround an empty name. Without a card count the message names the card asked for, so "-c 1"
  // must give "card 1".
  const std::vector<ToolCase> cases = {
      {"a driver that answers well",
       well,
       {"CTL", "get", "Master Playback Volume"},
       0,
       "",
       "values=0,0"},
      {"a driver that answers well", well, {"CTL", "cards"}, 0, "", "pcm instances: 8"},
      {"a driver that answers well", well, {"PLAY", "--list"}, 0, "", "pcm 7: 'PCM 7'"},
      {"2^31-1 instances", huge_count, {"CTL", "cards"}, 1, uncounted, "card 0: "},
      {"2^31-1 instances", huge_count, {"PLAY", "--list"}, 1, uncounted, "card 0: "},
      {"2^31-1 instances",
       huge_count,
       {"PLAY", "--record", recording, "--duration", "0.1"},
       1,
       uncounted,
       ""},
      {"no card count",
       no_card_count,
       {"CTL", "get", "Master Playback Volume"},
       1,
       "card 0 " + not_started,
       ""},
      {"no card count", no_card_count, {"CTL", "-c", "1", "list"}, 1, "card 1 " + not_started, ""},
      {"no card count",
       no_card_count,
       {"CTL", "cards"},
       1,
       "the cards cannot be listed: the library started, but",
       ""},
      {"no card count",
       no_card_count,
       {"PLAY", "--list"},
       1,
       "cannot list the cards: the library started, but",
       ""},
      {"no card count", no_card_count, {"PLAY", wav}, 1, "card 0 " + not_started, ""},
      {"no card count",
       no_card_count,
       {"PLAY", "--record", recording, "--duration", "0.1"},
       1,
       "card 0 " + not_started,
       ""},
      {"a lost card", card_lost, {"CTL", "get", "Master Playback Volume"}, 1, gone, ""},
      {"a lost card", card_lost, {"CTL", "set", "Master Playback Volume", "5"}, 1, gone, ""},
      {"a lost card", card_lost, {"CTL", "list"}, 1, gone, ""},
      {"a lost card", card_lost, {"CTL", "cards"}, 1, gone, "card 0:  (gone)\n"},
      {"a lost card", card_lost, {"PLAY", "--list"}, 1, gone, "chip family 0 (gone)\n"},
      {"a lost card", card_lost, {"PLAY", wav}, 1, gone, ""},
      {"a lost card", card_lost, {"PLAY", "--record", recording, "--duration", "0.1"}, 1, gone, ""},
  };
  for (const ToolCase& c : cases) {
    // A copy, because the placeholder is replaced by a real path while c.argv keeps the short word
    // for the failure message.
    std::vector<std::string> argv = c.argv;
    argv[0] = argv[0] == "PLAY" ? VELGOR_TEST_PLAY_BIN : VELGOR_TEST_CTL_BIN;
    std::string line = c.what;
    for (const std::string& a : c.argv) line += " " + a;
    const std::string socket = dir.path() + "/ALSA32$";
    // Each case uses the same path, so anything the previous server left there is removed before
    // the next one is created. On the first pass there is nothing to remove, and the result is
    // ignored.
    std::remove(socket.c_str());
    // Lives for one pass of the loop, so each case starts with a fresh server and its own script.
    HostileServer server(socket, c.script);
    ASSERT_TRUE(server.ready()) << line;
    const ProgramResult r = run_program(argv, socket, 30);
    EXPECT_EQ(r.exit_code(), c.exit_code) << line << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << "\n" << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << line << "\n" << r.out;
    if (c.exit_code == 0) {
      // Looks for the prefix of the tools' own messages instead of demanding an empty stderr, as
      // run_cases does.
      EXPECT_EQ(r.err.find("velgor-"), std::string::npos) << line << "\n" << r.err;
    }
  }
}

// A card whose sound server ended: every tool says the card is gone and
// fails, the other card is served, and `cards` lists both, marking the lost one.
TEST(ToolsOnALostCard, SayTheCardIsGone) {
  SoundServer pulse(ServerKind::pulseaudio);
  // Something missing on the machine skips the test, but a server that is present and does not
  // start fails it on the next line.
  if (!pulse.missing().empty()) GTEST_SKIP() << pulse.missing();
  ASSERT_TRUE(pulse.ready()) << "the PulseAudio test server did not start:\n" << pulse.log();
  TempDir files;
  // The order fixes the numbers: the sound server's card is 0 and the value card is 1, and the
  // checks below rely on that.
  DriverProcess driver({"--card", "alsa:pulse", "--card", write_value_card(files.path())});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const std::string wav = files.path() + "/short.wav";
  write_short_wav(wav);
  const auto tool = [&](std::vector<std::string> argv) {
    argv[0] = argv[0] == "PLAY" ? VELGOR_TEST_PLAY_BIN : VELGOR_TEST_CTL_BIN;
    return run_program(argv, driver.socket_path(), 30);
  };
  // Shows that card 0 worked while its server was alive; otherwise the failures after the kill
  // would prove nothing.
  ASSERT_EQ(tool({"CTL", "get", "Master Playback Volume"}).exit_code(), 0);
  pulse.kill_now();

  const std::string gone = "card 0 is gone";
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"CTL", "get", "Master Playback Volume"},
           {"CTL", "set", "Master Playback Volume", "100,100"},
           {"PLAY", wav},
           {"PLAY", "-q", "--record", files.path() + "/rec.wav", "--duration", "0.2"},
       }) {
    std::string line;
    for (const std::string& a : argv) line += " " + a;
    const ProgramResult r = tool(argv);
    EXPECT_EQ(r.exit_code(), 1) << line << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find(gone), std::string::npos) << line << "\n" << r.err;
  }
  const ProgramResult cards = tool({"CTL", "cards"});
  // The listing is complete, yet the status is 1 because one of the cards is lost.
  EXPECT_EQ(cards.exit_code(), 1) << cards.err;
  EXPECT_NE(cards.out.find("card 0: PulseAudio (gone)\n"), std::string::npos) << cards.out;
  EXPECT_NE(cards.out.find("card 1: Value Card\n"), std::string::npos) << cards.out;
  EXPECT_NE(cards.err.find(gone), std::string::npos) << cards.err;
  // The surviving card must still take a write, so losing card 0 may not disturb the driver's
  // service for card 1.
  const ProgramResult other = tool({"CTL", "-c", "1", "set", "Master Playback Volume", "7"});
  EXPECT_EQ(other.exit_code(), 0) << other.err;
}

}  // namespace
}  // namespace velgor::testing
