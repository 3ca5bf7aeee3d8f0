// Load for bench/load/run.sh: N clients, each a thread with a control of its
// own ("Load <i>", numid i + 1), put a new value and read it back in a loop
// through the library for S seconds. Prints the calls made, the calls that
// failed and the values read back wrong (a lost change).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "velgor.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::atoi(argv[1]) <= 0 || std::atof(argv[2]) <= 0) {
    std::fprintf(stderr, "usage: load_clients CLIENTS SECONDS  (VELGOR_DEVICE names the driver)\n");
    return 2;
  }
  const int clients = std::atoi(argv[1]);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(std::atof(argv[2])));
  if (const char* why = nullptr; velgor_startup_result(&why) != 0) {
    std::fprintf(stderr, "load_clients: the library did not start: %s\n", why ? why : "?");
    return 1;
  }
  std::atomic<long> calls{0}, failed{0}, lost{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; std::chrono::steady_clock::now() < until; ++i) {
        const int32_t x = t * 1000 + i % 1000;
        if (velgor_mixer_put_value(0, t + 1, x, 0) < 0) ++failed;
        const int32_t got = velgor_mixer_get_value(0, t + 1, 0);
        if (got < 0) ++failed;
        else if (got != x) ++lost;
        calls += 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::printf("calls %ld failed %ld lost %ld\n", calls.load(), failed.load(), lost.load());
  return failed || lost ? 1 : 0;
}
