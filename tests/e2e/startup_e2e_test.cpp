// Each start-up outcome of the real library, loaded fresh in a child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_util.h"
#include "harness.h"
#include "startup_cases.h"

namespace velgor::testing {
namespace {

// Runs in the child and puts each answer on a "key=value" line for the parent to parse. It calls
// on after a failed start-up too, since the tests also check what the library returns then.
std::string startup_report(const LibApi& api) {
  const char* reason = nullptr;
  const int32_t rc = api.velgor_startup_result(&reason);
  std::string out = "startup=" + std::to_string(rc) + "\n";
  out += std::string("reason=") + (reason ? reason : "") + "\n";
  out += "cards=" + std::to_string(api.velgor_get_cards()) + "\n";
  out += "ctls0=" + std::to_string(api.velgor_mixer_get_ctls_number(0)) + "\n";
  out += "ctls7=" + std::to_string(api.velgor_mixer_get_ctls_number(7)) + "\n";
  out += "ctls8=" + std::to_string(api.velgor_mixer_get_ctls_number(8)) + "\n";
  out += "version=" + std::to_string(api.velgor_get_version()) + "\n";
  // Only whether there is a list is reported, because the pointer itself means nothing outside the
  // child.
  out += std::string("list0=") + (api.velgor_mixer_get_ctl_list(0) ? "yes" : "no") + "\n";
  return out;
}

// One start-up that should succeed. Expected values are text because they are compared with the
// parsed report, except for reason_part, which need only occur somewhere in the reason.
struct StartupCase {
  const char* what;
  std::vector<std::string> args;  // "@values" and "@empty" name the test's card files
  int copies;                     // how often the card list is given
  const char* startup;
  const char* reason_part;
  const char* cards;
  const char* ctls0;
  const char* version;
};

class StartupE2E : public ::testing::TestWithParam<StartupCase> {};

TEST_P(StartupE2E, Outcome) {
  const StartupCase& c = GetParam();
  // Declared before the driver, so it is destroyed after it and the card files exist for as long
  // as the driver runs.
  TempDir files;
  std::vector<std::string> args;
  // Repeats the whole argument list: nine copies of "--card" and "@values" become 18 arguments, or
  // nine cards. The placeholders are filled in here because the table is built before the test's
  // directory exists.
  for (int i = 0; i < c.copies; ++i) {
    for (const std::string& a : c.args) {
      if (a == "@values") {
        args.push_back(write_value_card(files.path()));
      } else if (a == "@empty") {
        args.push_back(write_empty_card(files.path()));
      } else {
        args.push_back(a);
      }
    }
  }
  DriverProcess driver(args);
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ChildResult r = run_with_library(driver.socket_path(), startup_report);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  EXPECT_EQ(got["startup"], c.startup) << r.output;
  EXPECT_NE(got["reason"].find(c.reason_part), std::string::npos) << r.output;
  EXPECT_EQ(got["cards"], c.cards) << r.output;
  EXPECT_EQ(got["ctls0"], c.ctls0) << r.output;
  EXPECT_EQ(got["version"], c.version) << r.output;
  // A control list is expected only when start-up succeeded and the card count is not an error.
  EXPECT_EQ(got["list0"], got["startup"] == "0" && got["cards"] != std::to_string(ERR_REQUEST_FAILED) ? "yes" : "no");
}

// The second case passes the table's limit by one: the driver offers nine cards, and the library
// starts with eight and says so in its reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupE2E,
    ::testing::Values(
        StartupCase{"started", {"--card", "@values"}, 1, "0", "started with 1 card", "1", "5", "111"},
        StartupCase{"nineCards", {"--card", "@values"}, 9, "0", "reports 9 cards, the first 8",
                    "8", "5", "111"}),
    [](const auto& p) { return std::string(p.param.what); });

// The start-up faults of the in-process tests, on the real library and driver.
class StartupFaultE2E : public ::testing::TestWithParam<StartupFaultCase> {};

TEST_P(StartupFaultE2E, LeavesNoValidCard) {
  const StartupFaultCase& c = GetParam();
  TempDir files;
  std::vector<std::string> args = {"--driver-version", std::to_string(c.driver_version)};
  // A fault code of 0 means that no fault is asked for, and the driver then differs only by its
  // version or its cards.
  if (c.fault_code) args.insert(args.end(), {"--fault", fault_flag(c)});
  if (c.card_without_controls) {
    // The card with controls comes first, so card 0 is a good one. The test still expects
    // ERR_BAD_CARD for it, as one unusable card makes the whole start-up fail.
    args.insert(args.end(), {"--card", write_value_card(files.path()), "--card",
                             write_empty_card(files.path())});
  }
  DriverProcess driver(args);
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ChildResult r = run_with_library(driver.socket_path(), startup_report);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  EXPECT_EQ(got["startup"], std::to_string(c.startup)) << r.output;
  EXPECT_NE(got["reason"].find(c.reason_part), std::string::npos) << r.output;
  EXPECT_EQ(got["cards"], std::to_string(c.cards)) << r.output;
  // This and the missing list are the same for each case, whatever the fault; the other
  // expectations come from the table.
  EXPECT_EQ(got["ctls0"], std::to_string(ERR_BAD_CARD)) << r.output;
  EXPECT_EQ(got["version"], std::to_string(c.version)) << r.output;
  EXPECT_EQ(got["list0"], "no") << r.output;
}

// Takes its cases from the table shared with the in-process tests, so a case added there runs here
// as well.
INSTANTIATE_TEST_SUITE_P(Cases, StartupFaultE2E, ::testing::ValuesIn(kStartupFaultCases),
                         [](const auto& p) { return std::string(p.param.what); });

// A plain TEST: it takes no parameter and does not use the fixture class of the same name.
TEST(StartupE2E, NoDriver) {
  TempDir dir;
  // The directory exists but nothing creates the socket in it, so connecting fails. Start-up
  // reports ERR_DEVICE_OPEN, while the later calls for cards and version return
  // ERR_REQUEST_FAILED.
  const std::string socket = dir.path() + "/ALSA32$";
  const ChildResult r = run_with_library(socket, startup_report);
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  EXPECT_EQ(got["startup"], std::to_string(ERR_DEVICE_OPEN));
  EXPECT_EQ(got["reason"], "no driver at " + socket + ": start velgor-driver");
  EXPECT_EQ(got["cards"], std::to_string(ERR_REQUEST_FAILED));
  EXPECT_EQ(got["ctls0"], std::to_string(ERR_BAD_CARD));
  EXPECT_EQ(got["version"], std::to_string(ERR_REQUEST_FAILED));
  EXPECT_EQ(got["list0"], "no");
}

}  // namespace
}  // namespace velgor::testing
