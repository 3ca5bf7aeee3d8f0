// The real library in a child process against a stand-in driver that answers
// short, long, garbled, with wrong codes or counts, hangs up, or never
// answers: every call comes back, with its error, within its deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "e2e_util.h"
#include "harness.h"
#include "hostile_server.h"

namespace velgor::testing {
namespace {

// The limit below comes to 4 * 400 + 1500 = 3100 ms. The start-up test also spells out "400 ms" in
// the reason it expects, so the two must change together.
constexpr int kTimeoutMs = 400;
// A call makes a few requests, one of them to the bad server; the rest is
// the machine's noise.
constexpr auto kWithinDeadline = std::chrono::milliseconds(4 * kTimeoutMs + 1500);

// Gives each test its own directory and socket path, and a short request timeout for the library.
class Hostile : public ::testing::Test {
 protected:
  // Set in the test process before the child starts, because the library reads its settings there
  // during a start-up that runs before main.
  void SetUp() override { ::setenv("VELGOR_TIMEOUT_MS", std::to_string(kTimeoutMs).c_str(), 1); }
  void TearDown() override { ::unsetenv("VELGOR_TIMEOUT_MS"); }
  TempDir dir;
  // Must stay declared after `dir`, since members are initialised in order of declaration and this
  // one uses its path.
  std::string socket = dir.path() + "/ALSA32$";
};

// Runs in the child and reports as "key=value" lines, the form in which the parent gets the
// results back for parse_lines(). A null reason becomes an empty one.
std::string startup_of(const LibApi& api) {
  const char* reason = nullptr;
  const int32_t rc = api.velgor_startup_result(&reason);
  return "startup=" + std::to_string(rc) + "\nreason=" + (reason ? reason : "") +
         "\ncards=" + std::to_string(api.velgor_get_cards()) + "\n";
}

// One row of the table: a library call, the request within it that gets the bad answer, and the
// result the caller must then see.
struct Call {
  const char* name;
  uint32_t code;       // the request the bad answer goes to
  bool carries_data;   // whether its reply has a data area to cut short
  int32_t expected;    // what the call returns when that request fails
  std::function<int32_t(const LibApi&)> run;
};

// An export that LibApi does not list, looked up by name.
template <typename F>
F* export_of(const LibApi& a, const char* name) {
  // The cast is unchecked, so F must be the export's true type; VELGOR_EXPORT takes it from the
  // declaration.
  return reinterpret_cast<F*>(a.symbol(name));
}
// Takes the function's type from its declaration and the lookup string from the same token, so the
// two cannot drift apart. decltype does not evaluate its operand, so the test need not link
// against the library.
#define VELGOR_EXPORT(api, name) export_of<decltype(::name)>(api, #name)
// A stream call that takes only the handle.
#define pcm_call(name) [](const LibApi& a, velgor_pcm* p) { return VELGOR_EXPORT(a, name)(p); }

// A call on a stream that opened well. Afterwards the stream's connection
// must be gone (a later request fails at once, whatever the server would
// answer) and the stream closes; `closes` is false for the close itself.
std::function<int32_t(const LibApi&)> on_stream(
    std::function<int32_t(const LibApi&, velgor_pcm*)> call, bool closes = true) {
  // The closure owns the moved-in call, as it outlives this function inside the static table. Its
  // own results are 1 when the stream did not open and 2 when the connection was not dropped at
  // once; either shows up as an unexpected "result" in the test.
  return [call = std::move(call), closes](const LibApi& a) -> int32_t {
    velgor_pcm* pcm = nullptr;
    if (VELGOR_EXPORT(a, velgor_pcm_open)(0, 0, 0, 0, 48000, 2, 2, &pcm) != 0 || !pcm) return 1;
    const int32_t r = call(a, pcm);
    // After a close the handle must not be used again, so the checks below are left out for it.
    if (!closes) return r;
    const auto state = VELGOR_EXPORT(a, velgor_pcm_state);
    const auto before = std::chrono::steady_clock::now();
    // For most rows the server would answer this status request well, so an error shows that the
    // library gave the connection up by itself. For the rows whose bad request is REQ_PCM_STATUS
    // the time decides: with an unanswered request, a new attempt would last the 400 ms timeout,
    // far over the 50 ms allowed.
    const bool dropped = state(pcm) == ERR_BAD_STREAM;
    const bool at_once = std::chrono::steady_clock::now() - before < std::chrono::milliseconds(50);
    VELGOR_EXPORT(a, velgor_pcm_close)(pcm);
    return dropped && at_once ? r : 2;
  };
}

// A function-local static is built on first use, which matters because the suite's instantiation
// below asks for its size during static initialisation. Tests refer to rows by index, and the
// row's name becomes part of the test name.
const std::vector<Call>& calls() {
  static const std::vector<Call> all = {
      {"version", REQ_GET_VERSION, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return a.velgor_get_version(); }},
      {"cardInfo", REQ_GET_CARD_INFO, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) {
         snd_ctl_card_info info{};
         return a.velgor_get_card_info(0, &info);
       }},
      {"instances", REQ_GET_PCM_INSTANCES, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return a.velgor_get_pcm_instances(0); }},
      {"caps", REQ_GET_PCM_CAPS, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) {
         std::vector<pcm_instance_caps> caps(8);
         return a.velgor_pcm_get_caps(0, caps.data());
       }},
      {"maxChannels", REQ_GET_PCM_INSTANCES, true, ERR_BAD_CARD,
       [](const LibApi& a) { return a.velgor_get_max_channels(0); }},
      {"setPcm", REQ_SET_PCM, false, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return a.velgor_pcm_set_pcm(1); }},
      {"mixerWait", REQ_MIXER_WAIT, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return a.velgor_mixer_wait(0, 200); }},
      {"mixerWaitForever", REQ_MIXER_WAIT, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return a.velgor_mixer_wait(0, -1); }},
      // The control record calls return 0 whatever became of the request.
      {"ctlInfo", REQ_GET_CTL_INFO, true, 0,
       [](const LibApi& a) {
         snd_ctl_elem_info info{};
         return a.velgor_mixer_get_ctl_info(0, 1, &info);
       }},
      {"getValue", REQ_GET_CTL_VALUE, true, 0,
       [](const LibApi& a) { return a.velgor_mixer_get_value(0, 1, 1); }},
      {"putValue", REQ_PUT_CTL_VALUE, true, 0,
       [](const LibApi& a) { return a.velgor_mixer_put_value(0, 1, 7, 0); }},
      {"chipFamily", REQ_GET_CARD_INFO, true, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return VELGOR_EXPORT(a, velgor_get_chip_family)(0); }},
      {"minMax", REQ_GET_CTL_INFO, true, 0,
       [](const LibApi& a) {
         int32_t lo = 0, hi = 0;
         return a.velgor_mixer_get_min_max(0, 1, &lo, &hi);
       }},
      {"countOfValues", REQ_GET_CTL_INFO, true, 0,
       [](const LibApi& a) {
         int32_t n = 0;
         return a.velgor_mixer_get_count_of_values(0, 1, &n);
       }},
      {"ctlVal", REQ_GET_CTL_VALUE, true, 0,
       [](const LibApi& a) {
         snd_ctl_elem_value v{};
         return a.velgor_mixer_get_ctl_val(0, 1, &v);
       }},
      {"putCtlVal", REQ_PUT_CTL_VALUE, true, 0,
       [](const LibApi& a) {
         snd_ctl_elem_value v{};
         return a.velgor_mixer_put_ctl_val(0, 1, &v);
       }},
      {"getValueByName", REQ_GET_CTL_VALUE, true, 0,
       [](const LibApi& a) {
         return a.velgor_mixer_get_value_by_name(0, "Master Playback Volume", 0, 0);
       }},
      {"putValueByName", REQ_PUT_CTL_VALUE, true, 0,
       [](const LibApi& a) {
         return a.velgor_mixer_put_value_by_name(0, "Master Playback Volume", 3, 1, 0);
       }},
      {"pcmOpen", REQ_PCM_OPEN, true, ERR_STREAM_REFUSED,
       [](const LibApi& a) {
         velgor_pcm* pcm = nullptr;
         const int32_t r = VELGOR_EXPORT(a, velgor_pcm_open)(0, 0, 0, 0, 48000, 2, 2, &pcm);
         // A handle set by a failed open would count as a wrong result, so 1 is returned in place
         // of the error code.
         return pcm ? 1 : r;
       }},
      {"prepare", REQ_PCM_PREPARE, false, ERR_REQUEST_FAILED,
       on_stream(pcm_call(velgor_pcm_prepare))},
      {"start", REQ_PCM_START, false, ERR_REQUEST_FAILED,
       on_stream(pcm_call(velgor_pcm_start))},
      {"resume", REQ_PCM_RESUME, false, ERR_REQUEST_FAILED,
       on_stream(pcm_call(velgor_pcm_resume))},
      {"drop", REQ_PCM_DROP, false, ERR_REQUEST_FAILED,
       on_stream(pcm_call(velgor_pcm_drop))},
      {"pause", REQ_PCM_PAUSE, false, ERR_REQUEST_FAILED,
       on_stream(pcm_call(velgor_pcm_pause))},
      {"status", REQ_PCM_STATUS, true, ERR_REQUEST_FAILED,
       on_stream([](const LibApi& a, velgor_pcm* p) {
         snd_pcm_status st{};
         return VELGOR_EXPORT(a, velgor_pcm_status)(p, &st);
       })},
      {"state", REQ_PCM_STATUS, true, ERR_BAD_STREAM,
       on_stream(pcm_call(velgor_pcm_state))},
      {"write", REQ_PCM_WRITE, false, ERR_REQUEST_FAILED,
       on_stream([](const LibApi& a, velgor_pcm* p) {
         // 64 samples of two bytes make a request of 128 bytes. The server drops the data area
         // from its reply to a write, which is why this row has nothing to cut short.
         const int16_t samples[64] = {};
         return VELGOR_EXPORT(a, velgor_pcm_write)(p, samples, sizeof samples);
       })},
      {"read", REQ_PCM_READ, false, ERR_REQUEST_FAILED,
       on_stream([](const LibApi& a, velgor_pcm* p) {
         int16_t samples[64];
         return VELGOR_EXPORT(a, velgor_pcm_read)(p, samples, sizeof samples);
       })},
      {"wait", REQ_PCM_WAIT, false, ERR_REQUEST_FAILED,
       on_stream([](const LibApi& a, velgor_pcm* p) {
         return VELGOR_EXPORT(a, velgor_pcm_wait)(p, 200);
       })},
      {"waitForever", REQ_PCM_WAIT, false, ERR_REQUEST_FAILED,
       on_stream([](const LibApi& a, velgor_pcm* p) {
         // An endless wait must still end within the same limit as the other calls when its answer
         // is missing or broken.
         return VELGOR_EXPORT(a, velgor_pcm_wait)(p, -1);
       })},
      {"close", REQ_PCM_CLOSE, false, ERR_REQUEST_FAILED,
       on_stream(pcm_call(velgor_pcm_close), false)},
      {"closeAll", REQ_CLOSE_ALL_PCMS, false, ERR_REQUEST_FAILED,
       [](const LibApi& a) { return VELGOR_EXPORT(a, velgor_close_all_pcms)(3); }},
  };
  return all;
}

// A misbehaviour with the name that ends the test's name.
struct BadAnswer {
  const char* name;
  Misbehaviour what;
};

// Count is left out because its reply is well formed, and the two refusals because they act on
// whole connections instead of one request. They have tests of their own below.
constexpr BadAnswer kBadAnswers[] = {
    {"never", Misbehaviour::Never},           {"hangup", Misbehaviour::Hangup},
    {"halfHeader", Misbehaviour::HalfHeader}, {"halfPayload", Misbehaviour::HalfPayload},
    {"tooLong", Misbehaviour::TooLong},       {"tooShort", Misbehaviour::TooShort},
    {"longData", Misbehaviour::LongData},
    {"badMagic", Misbehaviour::BadMagic},     {"failWithData", Misbehaviour::FailWithData},
};

// The parameter holds the row's index in calls(), not the row itself, and the bad answer to pair
// it with.
class EveryCall : public Hostile,
                  public ::testing::WithParamInterface<std::tuple<size_t, BadAnswer>> {};

// Runs one call in a child process against a server that spoils just the request named in the row,
// then checks both the result and the time it took.
TEST_P(EveryCall, FailsWithinItsDeadline) {
  const Call& call = calls()[std::get<0>(GetParam())];
  const BadAnswer bad = std::get<1>(GetParam());
  // The server can take 4 bytes only from a data area that has them. Without one its reply would
  // stay good and the call would succeed.
  if (bad.what == Misbehaviour::TooShort && !call.carries_data) {
    GTEST_SKIP() << "no data area to cut short";
  }
  // The start-up's own version request is answered well.
  HostileServer server(socket, {call.code, bad.what, call.code == REQ_GET_VERSION ? 1 : 0});
  ASSERT_TRUE(server.ready());
  const ChildResult r = run_with_library(socket, [&](const LibApi& api) {
    const std::string started = startup_of(api);
    // Timed inside the child and after start-up, so that starting the process and loading the
    // library do not count against the call's limit.
    const auto start = std::chrono::steady_clock::now();
    const int32_t result = call.run(api);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return started + "result=" + std::to_string(result) +
           "\nms=" + std::to_string(took.count()) + "\n";
  }, 30);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  // The start-up must have gone well, or the result below would say nothing about the call. If
  // start-up began to send another code from the table, that code would need an `after` count as
  // REQ_GET_VERSION has.
  ASSERT_EQ(got["startup"], "0") << r.output;
  EXPECT_EQ(got["result"], std::to_string(call.expected)) << r.output;
  EXPECT_LT(std::stol(got["ms"]), kWithinDeadline.count()) << r.output;
}

// Pairs each row of calls() with each bad answer: 32 rows and 9 answers give 288 tests, of which
// the 12 tooShort ones without a data area are skipped.
INSTANTIATE_TEST_SUITE_P(
    Table, EveryCall,
    ::testing::Combine(::testing::Range<size_t>(0, calls().size()),
                       ::testing::ValuesIn(kBadAnswers)),
    [](const auto& p) {
      // Gives names such as "write_tooLong". GoogleTest accepts only letters, digits and
      // underscores here and needs each name to be unique, so both tables must keep to that.
      return std::string(calls()[std::get<0>(p.param)].name) + "_" + std::get<1>(p.param).name;
    });

// The start-up runs before main: it must end too, and say why it failed.
TEST_F(Hostile, StartupThatIsNeverAnsweredEndsWithinTheDeadline) {
  // Three different requests of the start-up, to show that the timeout covers more than the first
  // one. Each pass can bind the same path because the previous server's destructor has removed the
  // socket file.
  for (const uint32_t code : {REQ_GET_VERSION, REQ_GET_CTL_COUNT, REQ_GET_CTL_LIST}) {
    HostileServer server(socket, {code, Misbehaviour::Never});
    ASSERT_TRUE(server.ready());
    // Timed from outside, as the library's start-up is over before any code in the child could
    // take the time. Process start is therefore included.
    const auto start = std::chrono::steady_clock::now();
    const ChildResult r = run_with_library(socket, startup_of, 30);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.exited_ok()) << r.output;
    auto got = parse_lines(r.output);
    EXPECT_EQ(got["startup"], std::to_string(ERR_REQUEST_FAILED)) << code << r.output;
    EXPECT_NE(got["reason"].find("did not answer within 400 ms"), std::string::npos) << r.output;
    EXPECT_LT(took, kWithinDeadline) << code;
  }
}

// Checks that a well-formed reply with an absurd count is either capped or refused by the library.
TEST_F(Hostile, CountsFromTheDriverAreBounded) {
  struct Case {
    const char* what;
    HostileScript script;
    std::string startup;
    std::string cards;
  };
  // A script reads code, misbehaviour, after, count. In the last case after = 1 lets the first
  // control count be 1 and makes later ones 70,000, so the number changes between two requests of
  // one start-up.
  const Case cases[] = {
      {"a billion cards: the table's eight",
       {REQ_GET_CARD_COUNT, Misbehaviour::Count, 0, 1'000'000'000},
       "0", "8"},
      {"a billion controls: refused", {REQ_GET_CTL_COUNT, Misbehaviour::Count, 0, 1'000'000'000},
       std::to_string(ERR_REQUEST_FAILED), std::to_string(ERR_REQUEST_FAILED)},
      {"the list's count grows: refused", {REQ_GET_CTL_COUNT, Misbehaviour::Count, 1, 70'000},
       std::to_string(ERR_REQUEST_FAILED), std::to_string(ERR_REQUEST_FAILED)},
  };
  for (const Case& c : cases) {
    HostileServer server(socket, c.script);
    ASSERT_TRUE(server.ready());
    const ChildResult r = run_with_library(socket, startup_of, 30);
    ASSERT_TRUE(r.exited_ok()) << c.what << r.output;
    auto got = parse_lines(r.output);
    EXPECT_EQ(got["startup"], c.startup) << c.what << r.output;
    EXPECT_EQ(got["cards"], c.cards) << c.what << r.output;
  }
}

// The caller sized its array by what velgor_get_pcm_instances said; a server
// that reports more on the next request gets no more records copied (the
// sanitizer build would stop at the first byte past the array).
TEST_F(Hostile, CapsCopyNoMoreThanTheCallerWasTold) {
  // The first instance count is answered with 8 and later ones with a billion, so the caller's
  // array and the server's later claim disagree.
  HostileServer server(socket, {REQ_GET_PCM_INSTANCES, Misbehaviour::Count, 1, 1'000'000'000});
  ASSERT_TRUE(server.ready());
  const ChildResult r = run_with_library(socket, [](const LibApi& api) {
    const int32_t n = api.velgor_get_pcm_instances(0);
    // At least one record, so that data() and back() stay valid even if the count came back as an
    // error.
    std::vector<pcm_instance_caps> caps(static_cast<size_t>(n > 0 ? n : 1));
    const int32_t rc = api.velgor_pcm_get_caps(0, caps.data());
    return "n=" + std::to_string(n) + "\nrc=" + std::to_string(rc) + "\nname7=" + caps.back().name +
           "\n";
  }, 30);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  EXPECT_EQ(got["n"], "8");
  EXPECT_EQ(got["rc"], "0");
  // The last of the eight records carries its own index, which shows that the array was filled to
  // its end.
  EXPECT_EQ(got["name7"], "PCM 7");
  const auto requests = server.requests();
  // A log line is the code and the data size of the request as sent. Finding this one shows that
  // the library also asked for just eight records, instead of asking for more and copying eight.
  const std::string caps_request =
      std::to_string(REQ_GET_PCM_CAPS) + " " + std::to_string(8 * sizeof(pcm_instance_caps));
  EXPECT_NE(std::find(requests.begin(), requests.end(), caps_request), requests.end());
}

TEST_F(Hostile, ServerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a server as another user";
  // The server changes to uid 65534 before listen(), so that is the uid the client sees for its
  // peer. Changing user is what needs root.
  HostileServer server(socket, {0, Misbehaviour::None, 0, 0, 65534});
  ASSERT_TRUE(server.ready());
  const ChildResult r = run_with_library(socket, startup_of, 30);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  EXPECT_EQ(got["startup"], std::to_string(ERR_DEVICE_OPEN));
  // The text can say uid 0 outright because the test is skipped for other users.
  EXPECT_EQ(got["reason"], "refusing the driver at " + socket +
                               ": it runs as uid 65534, not as you (uid 0) or root");
  // The check comes before anything is sent: the server behaves well, so a request that reached it
  // would be in its log.
  EXPECT_TRUE(server.requests().empty());
}

// The driver turns away another user's processes with a reply that says so:
// whether it comes before the request went out or after, the library says
// the driver refused this user.
TEST_F(Hostile, ADriverThatRefusesThisUserIsNamedInTheReason) {
  // The code in the script plays no part, since these connections are refused before a request is
  // looked at. Both timings must lead to the same reason.
  for (const Misbehaviour what : {Misbehaviour::Refuse, Misbehaviour::RefuseLate}) {
    HostileServer server(socket, {0, what});
    ASSERT_TRUE(server.ready());
    const ChildResult r = run_with_library(socket, startup_of, 30);
    ASSERT_TRUE(r.exited_ok()) << r.output;
    auto got = parse_lines(r.output);
    EXPECT_EQ(got["startup"], std::to_string(ERR_REQUEST_FAILED)) << r.output;
    const std::string refused = "the driver at " + socket + " refused this user (uid " + std::to_string(::getuid()) +
                                "): it serves only its own user's processes; start velgor-driver as this user";
    EXPECT_NE(got["reason"].find(refused), std::string::npos) << int(what) << ": " << got["reason"];
  }
}

TEST_F(Hostile, SocketInADirectoryOthersCanWriteIsRefused) {
  HostileServer server(socket, {});
  ASSERT_TRUE(server.ready());
  // Opened up only once the server is ready. The script is the default, well-behaved one, so the
  // directory's mode is the only ground for refusal; the sticky bit in 1777 does not make it
  // acceptable.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const ChildResult r = run_with_library(socket, startup_of, 30);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  EXPECT_EQ(got["startup"], std::to_string(ERR_DEVICE_OPEN));
  EXPECT_NE(got["reason"].find("is open to other users (mode 1777)"), std::string::npos)
      << got["reason"];
  // No request may have been sent, just as for a server of another user.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velgor::testing
