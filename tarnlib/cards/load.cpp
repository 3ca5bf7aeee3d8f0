// Start-up when a process loads libvelgor.so. Linux cannot refuse a load from
// a constructor, so a failed start-up leaves the library refused instead
// (see velgor_startup_result); the library never ends its caller's process.
#include "cards/startup.h"

namespace {

__attribute__((constructor)) void on_load() { velgor::cards::startup(); }

}  // namespace
