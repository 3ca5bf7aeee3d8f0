// Many streams at once through the whole path: threads of one process, each
// feeding its own stream with velgor_pcm_write in libvelgor.so, against one
// velgor-driver on the free clock that writes every stream to a WAV file.
// The driver drains a free-clock stream at once, so the figure is the work
// of the library, the socket and the driver.
//
//   build/bin/streams_bench [--seconds S] [--runs N] [--driver PATH] [--clock real]
//
// Reported per run and as medians: the aggregate real-time factor (seconds
// of audio all streams moved per second of wall time) for 1, 4 and 16
// streams, and the ratios 4/1 and 16/1 of the same run (goal: 16/1 at least
// 4 on a machine with 8 or more cores). --driver measures another
// velgor-driver binary (an older build, say) in place of the build's own.
// --clock real plays the streams at their rate instead (a factor of about
// the stream count), for counting what the driver does per request.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "card_files.h"
#include "harness.h"
#include "stream_client.h"
#include "velgor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kStreamsPerCard = 3;  // the card file's substreams
constexpr int kCounts[] = {1, 4, 16};
constexpr int kMostStreams = 16;

// `count` streams, each fed for `seconds` of wall time: the seconds of
// audio they moved together per second of wall time, or -1 when one failed.
double aggregate(const velgor::bench::PcmLib& lib, int count, double seconds, const std::vector<int16_t>& audio) {
  const auto bytes = int32_t(audio.size() * sizeof audio[0]);
  const auto* data = reinterpret_cast<const unsigned char*>(audio.data());
  std::atomic<bool> failed{false};
  std::vector<double> moved(size_t(count), 0);
  std::barrier ready(count + 1);
  Clock::time_point start, until;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      velgor_pcm* pcm = nullptr;
      const int card = i / kStreamsPerCard;
      if (lib.open(card, SND_PCM_STREAM_PLAYBACK, 0, 0, kRate, kChannels, SND_PCM_FORMAT_S16_LE, &pcm) != 0 ||
          lib.prepare(pcm) < 0) {
        std::fprintf(stderr, "streams_bench: stream %d on card %d did not open\n", i, card);
        failed = true;
      }
      ready.arrive_and_wait();  // every stream open
      ready.arrive_and_wait();  // the clock runs
      while (!failed && Clock::now() < until) {
        const int32_t r = velgor::bench::write_all(lib, pcm, data, bytes);
        if (r < 0) {
          std::fprintf(stderr, "streams_bench: write on stream %d failed: %d\n", i, r);
          failed = true;
          break;
        }
        moved[size_t(i)] += 1;
      }
      if (pcm) lib.close(pcm);
    });
  }
  ready.arrive_and_wait();
  start = Clock::now();
  until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  ready.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) return -1;
  double total = 0;
  for (const double m : moved) total += m;
  return total / wall;
}

void remove_recordings(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".wav") std::filesystem::remove(e.path());
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: streams_bench [--seconds S] [--runs N] [--driver PATH] [--clock real]\n"
               "  Aggregate real time of 1, 4 and 16 concurrent streams against one\n"
               "  velgor-driver --clock free writing WAV files; S seconds per count (default 1),\n"
               "  N runs (default 5); PATH: another velgor-driver binary to measure;\n"
               "  --clock real: the streams play at their rate.\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int runs = 5;
  std::string driver;
  std::string clock = "free";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--seconds" && has_value) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--runs" && has_value) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--driver" && has_value) {
      driver = argv[++i];
    } else if (a == "--clock" && has_value && (std::strcmp(argv[i + 1], "real") == 0 ||
                                               std::strcmp(argv[i + 1], "free") == 0)) {
      clock = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (seconds <= 0 || runs <= 0) {
    usage(stderr);
    return 2;
  }
  if (!driver.empty()) ::setenv("VELGOR_TEST_DRIVER", driver.c_str(), 1);

  velgor::testing::TempDir dir;
  const std::string card = velgor::testing::write_fixed_rate_card(dir.path(), kRate, kChannels);
  std::vector<std::string> args{"--clock", clock, "--record-dir", dir.path()};
  for (int c = 0; c < (kMostStreams + kStreamsPerCard - 1) / kStreamsPerCard; ++c) {
    args.push_back("--card");
    args.push_back(card);
  }
  velgor::testing::DriverProcess proc(args);
  if (!proc.ready()) {
    std::fprintf(stderr, "streams_bench: velgor-driver did not start: %s\n", proc.output().c_str());
    return 1;
  }
  ::setenv("VELGOR_DEVICE", proc.socket_path().c_str(), 1);
  velgor::bench::PcmLib lib;
  if (const std::string why = velgor::bench::load_pcm_lib(lib); !why.empty()) {
    std::fprintf(stderr, "streams_bench: %s\n", why.c_str());
    return 1;
  }
  const auto audio = velgor::bench::stereo_tone_second(kRate);

  std::printf("%u cores; %.1f s per count; aggregate real-time factor (audio s / wall s)\n",
              std::thread::hardware_concurrency(), seconds);
  std::printf("%4s %10s %10s %10s %8s %8s\n", "run", "1", "4", "16", "4/1", "16/1");
  std::vector<double> by[3], r4, r16;
  for (int run = 1; run <= runs; ++run) {
    double got[3];
    for (int k = 0; k < 3; ++k) {
      got[k] = aggregate(lib, kCounts[k], seconds, audio);
      remove_recordings(dir.path());
      if (got[k] < 0) return 1;
      by[k].push_back(got[k]);
    }
    r4.push_back(got[1] / got[0]);
    r16.push_back(got[2] / got[0]);
    std::printf("%4d %9.0fx %9.0fx %9.0fx %7.2fx %7.2fx\n", run, got[0], got[1], got[2], r4.back(), r16.back());
  }
  std::printf("%4s %9.0fx %9.0fx %9.0fx %7.2fx %7.2fx   (goal 16/1 >= 4)\n", "med", median(by[0]),
              median(by[1]), median(by[2]), median(r4), median(r16));
  const auto [lo, hi] = std::minmax_element(r16.begin(), r16.end());
  std::printf("16/1 over the runs: %.2fx to %.2fx\n", *lo, *hi);
  return 0;
}
