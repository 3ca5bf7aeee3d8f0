#include "cards/family.h"

#include <cstring>

namespace velgor {
namespace {

struct FamilyEntry {
  const char* driver;
  int32_t family;
};

// Matched in this order, exactly as the driver reports the name.
constexpr FamilyEntry kFamilies[] = {
    {"EMU10K1", 1}, {"Audigy", 2},  {"Audigy2", 3}, {"CMI8738-MC6", 4}, {"CMI8738-MC4", 4},
    {"CMI8738", 4}, {"CMI8338", 5}, {"CMIPCI", 6},  {"YMF724", 7},      {"YMF724F", 8},
    {"YMF740", 9},  {"YMF740C", 10}, {"YMF744", 11}, {"YMF754", 12},
};

}  // namespace

int32_t chip_family_of(const char (&driver)[16]) {
  const size_t len = strnlen(driver, sizeof driver);
  for (const FamilyEntry& entry : kFamilies) {
    if (std::strlen(entry.driver) == len && std::memcmp(entry.driver, driver, len) == 0) {
      return entry.family;
    }
  }
  return 0;
}

}  // namespace velgor
