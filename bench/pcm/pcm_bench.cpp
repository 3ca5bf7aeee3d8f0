// Audio through the whole stream path: velgor_pcm_write in libvelgor.so, the
// socket, velgor-driver with --clock free writing each stream to a WAV file.
// Two paths: 44100 Hz stereo into a device that runs only at 48000 Hz (the
// library converts), and 48000 Hz stereo passed through; beside them the
// bare resampler on the same 44100 Hz data, so that the converting path's
// time splits into conversion and the rest.
//
//   build/bin/pcm_bench [--benchmark_repetitions=N ...]
//
// Reported: x_realtime, seconds of audio per second of wall time. Goals: at
// least 500 with conversion, 1000 passed through. The summary at the end
// gives the medians and how the converting path's time divides.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "card_files.h"
#include "harness.h"
#include "resample/resample.h"
#include "stream_client.h"
#include "velgor.h"

namespace {

using Clock = std::chrono::steady_clock;

struct World {
  std::unique_ptr<velgor::testing::TempDir> cards;
  std::unique_ptr<velgor::testing::DriverProcess> driver;
  velgor::bench::PcmLib lib;
  std::string error;
};

// One driver, one library for the whole run: card 0 runs only at 48000 Hz.
World& world() {
  static World w = [] {
    World v;
    v.cards = std::make_unique<velgor::testing::TempDir>();
    const std::string card = velgor::testing::write_fixed_rate_card(v.cards->path(), 48000, 2);
    v.driver = std::make_unique<velgor::testing::DriverProcess>(std::vector<std::string>{
        "--clock", "free", "--record-dir", v.cards->path(), "--card", card});
    if (!v.driver->ready()) {
      v.error = "velgor-driver did not start: " + v.driver->output();
      return v;
    }
    ::setenv("VELGOR_DEVICE", v.driver->socket_path().c_str(), 1);
    v.error = velgor::bench::load_pcm_lib(v.lib);
    return v;
  }();
  return w;
}

// Wall seconds per second of audio of each run at the final iteration count
// (the library's shorter runs that pick the count are left out).
struct Runs {
  benchmark::IterationCount iterations = 0;
  std::vector<double> costs;
};
std::map<std::string, Runs>& runs() {
  static std::map<std::string, Runs> r;
  return r;
}
void keep(const char* key, const benchmark::State& state, double cost) {
  Runs& r = runs()[key];
  if (state.iterations() > r.iterations) {
    r.iterations = state.iterations();
    r.costs.clear();
  }
  if (state.iterations() == r.iterations) r.costs.push_back(cost);
}

void path(benchmark::State& state, int rate, const char* key) {
  World& w = world();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  velgor_pcm* pcm = nullptr;
  if (w.lib.open(0, 0, 0, 0, rate, 2, 2, &pcm) != 0 || w.lib.prepare(pcm) < 0) {
    state.SkipWithError("the stream did not open");
    if (pcm) w.lib.close(pcm);
    return;
  }
  const auto audio = velgor::bench::stereo_tone_second(rate);
  const auto bytes = int32_t(audio.size() * 2);
  const auto* data = reinterpret_cast<const unsigned char*>(audio.data());
  double seconds = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (const int32_t r = velgor::bench::write_all(w.lib, pcm, data, bytes); r < 0) {
      state.SkipWithError(("write failed: " + std::to_string(r)).c_str());
      break;
    }
    seconds += 1;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  w.lib.close(pcm);
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  if (seconds > 0) keep(key, state, wall / seconds);
}

void BM_Path44100Into48000(benchmark::State& state) { path(state, 44100, "converting"); }
void BM_Path48000Passthrough(benchmark::State& state) { path(state, 48000, "passthrough"); }

// The conversion the converting path does, without the path: the same input,
// in the same block size, through a context of its own.
void BM_BareResampler44100To48000(benchmark::State& state) {
  const auto audio = velgor::bench::stereo_tone_second(44100);
  velgor::resample_context* ctx = velgor::resampler_create(2, 2, 48000, 44100);
  std::vector<int16_t> out(size_t(velgor::resampler_output_room(ctx, 44100)) * 2);
  double seconds = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(velgor::resampler_process(ctx, out.data(), audio.data(), 44100));
    benchmark::ClobberMemory();
    seconds += 1;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  velgor::resampler_destroy(ctx);
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  if (seconds > 0) keep("resampler", state, wall / seconds);
}

BENCHMARK(BM_Path44100Into48000)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_Path48000Passthrough)->UseRealTime()->MinTime(0.5);
BENCHMARK(BM_BareResampler44100To48000)->UseRealTime()->MinTime(0.5);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double conv = median(runs()["converting"].costs);
  const double pass = median(runs()["passthrough"].costs);
  const double bare = median(runs()["resampler"].costs);
  if (conv <= 0 || pass <= 0 || bare <= 0) return 0;
  std::printf("\nSummary (medians, seconds of audio per second of wall time):\n");
  std::printf("  44100 Hz stereo into 48000 Hz, whole path: %8.0fx real time (goal 500x)\n",
              1 / conv);
  std::printf("  48000 Hz stereo passed through, whole path: %7.0fx real time (goal 1000x)\n",
              1 / pass);
  std::printf("  bare resampler, same data:                  %7.0fx real time\n", 1 / bare);
  std::printf("  converting path: conversion %.0f%% of its time, the rest (library, socket,\n"
              "  driver, WAV output) %.0f%%; the rest is %.2fx the pass-through path's time\n",
              100 * bare / conv, 100 * (conv - bare) / conv, (conv - bare) / pass);
  return 0;
}
