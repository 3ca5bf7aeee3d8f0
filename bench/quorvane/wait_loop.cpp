// The floor under the mixer's idle CPU: nothing but the library's mixer wait
// with the watcher's 10 ms timeout, in a loop, until killed.
#include <cstdio>

#include "velgor.h"

int main() {
  const char* reason = nullptr;
  if (velgor_startup_result(&reason) != 0) {
    std::fprintf(stderr, "wait_loop: the library did not start: %s\n", reason);
    return 1;
  }
  for (;;) {
    if (velgor_mixer_wait(0, 10) < VELGOR_ETIMEDOUT) return 1;
  }
}
