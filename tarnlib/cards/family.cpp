/*
 * Turns a driver name into a chip family code by one linear scan of a constant table, keeping no
 * state between calls.
 */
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
    {"EMU10K1", VELGOR_FAMILY_EMU10K1},     {"Audigy", VELGOR_FAMILY_AUDIGY},
    {"Audigy2", VELGOR_FAMILY_AUDIGY2},     {"CMI8738-MC6", VELGOR_FAMILY_CMI8738},
    {"CMI8738-MC4", VELGOR_FAMILY_CMI8738}, {"CMI8738", VELGOR_FAMILY_CMI8738},
    {"CMI8338", VELGOR_FAMILY_CMI8338},     {"CMIPCI", VELGOR_FAMILY_CMIPCI},
    {"YMF724", VELGOR_FAMILY_YMF724},       {"YMF724F", VELGOR_FAMILY_YMF724F},
    {"YMF740", VELGOR_FAMILY_YMF740},       {"YMF740C", VELGOR_FAMILY_YMF740C},
    {"YMF744", VELGOR_FAMILY_YMF744},       {"YMF754", VELGOR_FAMILY_YMF754},
};

}  // namespace

int32_t chip_family_of(const char (&driver)[16]) {
  // A name that fills all 16 bytes has no terminator, so plain strlen would read past the field.
  const size_t len = strnlen(driver, sizeof driver);
  for (const FamilyEntry& entry : kFamilies) {
    // Comparing lengths first keeps "Audigy2" (7) from matching the earlier "Audigy" (6) as a
    // prefix, and keeps memcmp inside both strings.
    if (std::strlen(entry.driver) == len && std::memcmp(entry.driver, driver, len) == 0) {
      return entry.family;
    }
  }
  // An empty name also ends here, since no entry has length 0.
  return VELGOR_FAMILY_OTHER;
}

}  // namespace velgor
