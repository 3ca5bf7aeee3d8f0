// The driver's WAV output (WavWriter, as a playback stream uses it) beside
// plain sequential write() calls of the same chunks to a file, in the same
// run: 64 MiB a pass, in chunks of one period (7680 bytes) and of one device
// buffer (46080 bytes), into a file in $TMPDIR or /tmp.
//
//   build/bin/wav_bench [--benchmark_repetitions=N ...]
//
// Goal: the WAV output within 1.5 times the plain write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/wav.h"

namespace {

constexpr size_t kBytes = size_t{64} << 20;
constexpr size_t kChunks[] = {7680, 46080};

std::string target() {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/velgor-wav-bench-" + std::to_string(::getpid()) + ".wav";
}

std::vector<std::byte> chunk_of(size_t bytes) {
  std::vector<std::byte> c(bytes);
  for (size_t i = 0; i < bytes; ++i) c[i] = std::byte((i * 2654435761u) >> 24);
  return c;
}

void wav_writer(benchmark::State& state, size_t chunk) {
  const auto c = chunk_of(chunk);
  const std::string path = target();
  for (auto _ : state) {
    velgor::driver::WavWriter w;
    if (!w.open(path, 2, 2, 48000)) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (size_t done = 0; done < kBytes; done += chunk) w.append(c);
    w.close();
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

void plain_write(benchmark::State& state, size_t chunk) {
  const auto c = chunk_of(chunk);
  const std::string path = target();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("cannot create the file");
      break;
    }
    for (size_t done = 0; done < kBytes; done += chunk)
      if (::write(fd, c.data(), c.size()) != ssize_t(c.size())) state.SkipWithError("short write");
    ::close(fd);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * kBytes));
}

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaved, so that both see the same state of the machine.
  for (size_t chunk : kChunks) {
    const std::string size = std::to_string(chunk);
    benchmark::RegisterBenchmark(("wav_writer/" + size).c_str(),
                                 [chunk](benchmark::State& s) { wav_writer(s, chunk); })
        ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("plain_write/" + size).c_str(),
                                 [chunk](benchmark::State& s) { plain_write(s, chunk); })
        ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf("\nWAV output / plain write of the same chunks (medians):\n");
  for (size_t chunk : kChunks) {
    const std::string size = std::to_string(chunk);
    const double wav = collector.seconds["wav_writer/" + size];
    const double plain = collector.seconds["plain_write/" + size];
    if (wav > 0 && plain > 0)
      std::printf("  chunks of %6zu bytes: %7.1f ms / %7.1f ms = x%.2f\n", chunk, wav * 1e3, plain * 1e3,
                  wav / plain);
  }
  benchmark::Shutdown();
  return 0;
}
