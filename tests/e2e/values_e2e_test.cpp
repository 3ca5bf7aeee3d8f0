// The value functions of the real library against a real driver, on boolean,
// integer, enumerated and 64-bit controls.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "harness.h"

namespace velgor::testing {
namespace {

// Identifiers of the value card's controls, in file order.
constexpr int32_t kSwitch = 1, kVolume = 2, kSource = 3, kCounter = 4, kFront = 5;

// One call and the result expected of it. The child process makes the call through the function
// table it is handed and the test compares the result later, so the label is also the key that
// joins the two sides. Labels must be unique, or two steps would be checked against one stored
// value.
struct Step {
  const char* what;
  std::function<int32_t(const LibApi&)> run;
  int32_t expected;
};

// Drops the call's own result and hands back just the lower bound. The start value 1234 differs
// from the bounds the steps expect, so a call that writes nothing shows up as a mismatch.
int32_t min_of(const LibApi& api, int32_t id) {
  int32_t min = 1234, max = 1234;
  api.velgor_mixer_get_min_max(0, id, &min, &max);
  return min;
}

// The bound comes back in 32 bits: for the 64-bit control 5000000000 - 4294967296 = 705032704 is
// expected. For the enumerated control it is the number of items, 4, and not the last accepted
// item, 3.
int32_t max_of(const LibApi& api, int32_t id) {
  int32_t min = 1234, max = 1234;
  api.velgor_mixer_get_min_max(0, id, &min, &max);
  return max;
}

// Runs in order: later steps see what earlier ones changed.
const std::vector<Step>& steps() {
  // State carries from step to step: the switch goes from 1 to 0, the right volume to 31 while the
  // left stays at 20, and the counter from 4294967301, whose lower 32 bits are 5, to 2147483647.
  // Moving a read ahead of its write, or the first wait ahead of the writes it reports, would
  // break the expected numbers.
  static const std::vector<Step> s = {
      // boolean 0..1, one value
      {"bool put 2", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kSwitch, 2, 0); }, ERR_BAD_VALUE},
      {"bool unchanged", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kSwitch, 0); }, 1},
      {"bool put at index 1", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kSwitch, 1, 1); }, ERR_BAD_VALUE},
      {"bool put 0", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kSwitch, 0, 0); }, 0},
      {"bool now 0", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kSwitch, 0); }, 0},
      // integer 0..31, two values
      {"int put 32", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kVolume, 32, 0); }, ERR_BAD_VALUE},
      {"int put right 31", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kVolume, 31, 1); }, 0},
      {"int right now 31", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kVolume, 1); }, 31},
      {"int left kept 20", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kVolume, 0); }, 20},
      {"int index 2", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kVolume, 2); }, 0},
      {"int index -1", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kVolume, 1, -1); }, ERR_BAD_VALUE},
      {"int count", [](const LibApi& a) { int32_t n = 0; a.velgor_mixer_get_count_of_values(0, kVolume, &n); return n; }, 2},
      {"int range from 5", [](const LibApi& a) { return a.velgor_mixer_put_value_by_name(0, "Front Playback Volume", 4, 0, 1); }, ERR_BAD_VALUE},
      {"int range 5 ok", [](const LibApi& a) { return a.velgor_mixer_put_value_by_name(0, "Front Playback Volume", 5, 0, 1); }, 0},
      {"int min 5", [](const LibApi& a) { return min_of(a, kFront); }, 5},
      // enumerated, 4 items
      {"enum put 3", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kSource, 3, 0); }, 0},
      {"enum now 3", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kSource, 0); }, 3},
      {"enum put 4", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kSource, 4, 0); }, ERR_BAD_VALUE},
      {"enum put -1", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kSource, -1, 0); }, ERR_BAD_VALUE},
      {"enum still 3", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kSource, 0); }, 3},
      {"enum min 0", [](const LibApi& a) { return min_of(a, kSource); }, 0},
      {"enum max 4", [](const LibApi& a) { return max_of(a, kSource); }, 4},
      // 64-bit, 0..5 000 000 000, starting at 2^32 + 5
      {"int64 lower bits", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kCounter, 0); }, 5},
      {"int64 put max int32", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kCounter, 2147483647, 0); }, 0},
      {"int64 now", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kCounter, 0); }, 2147483647},
      {"int64 put -1", [](const LibApi& a) { return a.velgor_mixer_put_value(0, kCounter, -1, 0); }, ERR_BAD_VALUE},
      {"int64 max lower bits", [](const LibApi& a) { return max_of(a, kCounter); }, 705032704},
      // lookups and the low-level records
      {"id 0", [](const LibApi& a) { return a.velgor_mixer_get_value(0, 0, 0); }, ERR_BAD_VALUE},
      {"name under index 1 only", [](const LibApi& a) { return a.velgor_get_id_by_name(0, "Front Playback Volume", 0); }, ERR_NOT_FOUND},
      {"name at index 1", [](const LibApi& a) { return a.velgor_get_id_by_name(0, "Front Playback Volume", 1); }, kFront},
      {"unknown name", [](const LibApi& a) { return a.velgor_mixer_put_value_by_name(0, "No Such Control", 1, 0, 0); }, ERR_BAD_ARGUMENT},
      {"unlisted id leaves the record",
       [](const LibApi& a) {
         snd_ctl_elem_info info;
         // Fills the padding too, so the loop can compare the whole record byte by byte instead of
         // field by field.
         std::memset(&info, 0x5A, sizeof info);
         // Identifier 99 is not among the card's controls 1 to 5. The call is still expected to
         // give 0, so the result alone cannot tell a caller that nothing was filled in.
         const int32_t rc = a.velgor_mixer_get_ctl_info(0, 99, &info);
         const unsigned char* p = reinterpret_cast<const unsigned char*>(&info);
         for (size_t i = 0; i < sizeof info; ++i) {
           if (p[i] != 0x5A) return -100;
         }
         return rc;
       },
       0},
      {"put ctl val refused",
       [](const LibApi& a) {
         snd_ctl_elem_value v{};
         a.velgor_mixer_get_ctl_val(0, kVolume, &v);
         // The record is read first so that this value is the one wrong thing in it: 99 is above
         // the control's maximum of 31. The call still gives 0, which is why the next step reads
         // the left value back and expects 20.
         v.value.integer[0] = 99;
         return a.velgor_mixer_put_ctl_val(0, kVolume, &v);
       },
       0},
      {"refused write changed nothing", [](const LibApi& a) { return a.velgor_mixer_get_value(0, kVolume, 0); }, 20},
      {"aliasing id refused",
       [](const LibApi& a) {
         snd_ctl_elem_value v{};
         // 65536 + 2 keeps 2 in its lower 16 bits, so cutting the identifier short would turn it
         // into the volume control.
         return a.velgor_mixer_put_ctl_val(0, 65536 + kVolume, &v);
       },
       ERR_BAD_ARGUMENT},
      // waits: the changes above are reported at once, then it is quiet
      {"wait sees the changes", [](const LibApi& a) { return a.velgor_mixer_wait(0, 10) >= 0 ? 1 : 0; }, 1},
      {"quiet wait times out", [](const LibApi& a) { return a.velgor_mixer_wait(0, 10); }, VELGOR_ETIMEDOUT},
      {"wait on a bad card", [](const LibApi& a) { return a.velgor_mixer_wait(1, 10); }, ERR_BAD_CARD},
  };
  return s;
}

// Starts a driver on the value card, runs the steps in a child process that prints one
// label=result line for each, then checks those lines against the same table here.
TEST(ValuesE2E, EdgeCasesOnEveryValueType) {
  TempDir files;
  DriverProcess driver({"--card", write_value_card(files.path())});
  ASSERT_TRUE(driver.ready()) << driver.output();
  const ChildResult r = run_with_library(driver.socket_path(), [](const LibApi& api) {
    // A failed start prints a line with no label and result, which leaves nothing for the checks
    // below to match.
    if (api.velgor_startup_result(nullptr) != 0) return std::string("not started\n");
    std::string out;
    for (const Step& step : steps()) {
      out += std::string(step.what) + "=" + std::to_string(step.run(api)) + "\n";
    }
    return out;
  });
  // Stops here when the child did not end normally, since its output may then lack steps.
  ASSERT_TRUE(r.exited_ok()) << r.output;
  auto got = parse_lines(r.output);
  for (const Step& step : steps()) {
    EXPECT_EQ(got[step.what], std::to_string(step.expected)) << step.what;
  }
}

}  // namespace
}  // namespace velgor::testing
