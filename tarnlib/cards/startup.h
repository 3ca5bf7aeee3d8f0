// Library start-up: the driver version check and the card table.
#pragma once

#include <cstdint>

namespace velgor::cards {

// Runs the start-up against the current transport and records its outcome
// for velgor_startup_result. Returns 0, or the negative code that refused
// the library. Tests call it again after replacing the transport; each run
// starts from an empty card table.
int32_t startup();

}  // namespace velgor::cards
