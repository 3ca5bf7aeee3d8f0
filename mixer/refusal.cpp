/*
 * Turns the library's start-up result and reason into advice for a person, trying the known cases
 * in order and ending with a general answer for the rest.
 */
#include "refusal.h"

#include <cstdio>

#include "velgor.h"

Refusal ExplainRefusal(int32_t result, const char* reason) {
  // A null reason becomes an empty string, which cannot match the version pattern below, so the
  // result code alone decides.
  const std::string why = reason ? reason : "";
  int have = 0, need = 0;
  if (result == ERR_DEVICE_OPEN) {
    return {"No Velgor driver answers.",
            "Start velgor-driver first (or point VELGOR_DEVICE at the socket of a running "
            "one), then start the mixer again."};
  }
  // The library's reason for a refused version: "driver version N, need M".
  if (std::sscanf(why.c_str(), "driver version %d, need %d", &have, &need) == 2) {
    // Reached only when both numbers parse: "driver version 3, need 5" gives have 3 and need 5.
    return {"Unsupported Velgor version! Go download new!",
            "The running driver has version " + std::to_string(have) + "; this mixer needs " +
                std::to_string(need) +
                ". Install velgor-driver and the mixer of the same release (or stop the other "
                "driver and start this release's), then start the mixer again."};
  }
  if (result == ERR_BAD_CARD) {
    return {"The Velgor driver serves a card that cannot be used.",
            "Check the driver's card files (velgor-ctl cards lists what it serves), restart "
            "velgor-driver, then start the mixer again."};
  }
  return {"The Velgor driver did not answer as it should.",
          "Restart velgor-driver (its --log FILE shows each request), then start the mixer "
          "again."};
}
