// A user's program opening a stream twice: its first converting
// velgor_pcm_open and a later one of the same pair, each closed again.
// Linked against libvelgor.so like any program; run by resample_open_bench
// in a process of its own for every measurement.
//
//   resample_open_probe CARD RATE    prints "first later" in microseconds
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "velgor.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resample_open_probe CARD RATE\n");
    return 2;
  }
  const auto card = static_cast<int32_t>(std::atoi(argv[1]));
  const auto rate = static_cast<int32_t>(std::atoi(argv[2]));
  double us[2] = {};
  for (double& t : us) {
    velgor_pcm* pcm = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const int32_t r = velgor_pcm_open(card, SND_PCM_STREAM_PLAYBACK, 0, 0, rate, 2, 2, &pcm);
    t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (pcm) velgor_pcm_close(pcm);
    if (r != 0) {
      std::fprintf(stderr, "velgor_pcm_open: %d\n", r);
      return 1;
    }
  }
  // After the library's own line about the conversion.
  std::printf("\n%.1f %.1f\n", us[0], us[1]);
  return 0;
}
