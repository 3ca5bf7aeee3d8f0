// The start-up faults that both the in-process tests and the end-to-end
// tests run, one row each: a reason text is written once.
#pragma once

#include <cstdint>
#include <string>

#include "velgor.h"

namespace velgor::testing {

struct StartupFaultCase {
  const char* what;
  int32_t driver_version;
  uint32_t fault_code;          // 0: none
  bool fault_transport;         // the request fails at the transport, else it answers fault_result
  int32_t fault_result;
  bool card_without_controls;   // a second card, with no controls
  int32_t startup;              // velgor_startup_result
  const char* reason_part;
  int32_t cards;                // velgor_get_cards afterwards
  int32_t version;              // velgor_get_version afterwards
};

// The --fault argument of velgor-driver for a row's fault.
inline std::string fault_flag(const StartupFaultCase& c) {
  return std::to_string(c.fault_code) + "=" +
         (c.fault_transport ? std::string("transport") : std::to_string(c.fault_result));
}

inline constexpr int32_t kRefused = ERR_REQUEST_FAILED;
inline constexpr StartupFaultCase kStartupFaultCases[] = {
    {"version110", 110, 0, false, 0, false, kRefused, "driver version 110, need 111", kRefused,
     kRefused},
    {"version112", 112, 0, false, 0, false, kRefused, "driver version 112, need 111", kRefused,
     kRefused},
    {"versionFails", REQUIRED_DRIVER_VERSION, REQ_GET_VERSION, true, 0, false, kRefused,
     "did not answer the version request", kRefused, kRefused},
    {"versionNegative", REQUIRED_DRIVER_VERSION, REQ_GET_VERSION, false, -5, false, kRefused,
     "driver version -5", kRefused, kRefused},
    {"cardWithoutControls", REQUIRED_DRIVER_VERSION, 0, false, 0, true, ERR_BAD_CARD,
     "card 1 has no controls", kRefused, kRefused},
    {"controlCountFails", REQUIRED_DRIVER_VERSION, REQ_GET_CTL_COUNT, true, 0, false, kRefused,
     "card 0: the control count request failed", kRefused, kRefused},
    {"controlCountZero", REQUIRED_DRIVER_VERSION, REQ_GET_CTL_COUNT, false, 0, false, ERR_BAD_CARD,
     "card 0 has no controls", kRefused, kRefused},
    {"listFails", REQUIRED_DRIVER_VERSION, REQ_GET_CTL_LIST, true, 0, false, kRefused,
     "card 0: the control list request failed", kRefused, kRefused},
    // The card count is not a refusal: the library loads with no valid card.
    {"cardCountFails", REQUIRED_DRIVER_VERSION, REQ_GET_CARD_COUNT, true, 0, false, 0,
     "card count request failed", kRefused, REQUIRED_DRIVER_VERSION},
    {"cardCountNegative", REQUIRED_DRIVER_VERSION, REQ_GET_CARD_COUNT, false, -5, false, 0,
     "reports -5 cards", -5, REQUIRED_DRIVER_VERSION},
};

}  // namespace velgor::testing
