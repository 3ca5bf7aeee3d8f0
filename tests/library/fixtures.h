// Cards the library tests run against.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "in_process.h"
#include "velgor.h"

namespace velgor::testing {

// Numeric identifiers of the controls of test_card(), in file order from 1.
enum TestId : int32_t {
  kMasterSwitch = 1,   // boolean, 1 value
  kMasterVolume = 2,   // integer 0..31, 2 values
  kCaptureSource = 3,  // enumerated, 4 items
  kBigCounter = 4,     // integer64 0..5000000000, 1 value
  kRawBytes = 5,       // bytes, 4 values
  kFrontIndex1 = 6,    // "Front Playback Volume" under control index 1 only
  kBalance = 7,        // integer -10..10, 1 value
  kLongName = 8,       // a name of 43 characters, the longest a record holds
  kTestControls = 8,
};

extern const char* const kLongControlName;  // 43 characters
inline constexpr int64_t kBigCounterStart = (int64_t{1} << 32) + 5;

driver::Card test_card(std::string driver_name = "Velgor Test");
driver::Config config_of(std::vector<driver::Card> cards);
// Card 0 is test_card(); card 1 an "Audigy2" card of the same controls.
driver::Config two_cards();

// Fills a record with a pattern, to tell whether anything wrote to it.
template <typename T>
T patterned() {
  T record;
  std::memset(&record, 0xA5, sizeof record);
  return record;
}

template <typename T>
bool still_patterned(const T& record) {
  const T pattern = patterned<T>();
  return std::memcmp(&record, &pattern, sizeof record) == 0;
}

}  // namespace velgor::testing
