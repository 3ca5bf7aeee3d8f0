// What the first use of a rate pair costs, for every pair of 8000, 11025,
// 16000, 22050, 32000, 44100 and 48000 Hz:
//  - building the pair's filters (a bank of its own each time) beside
//    speexdsp's and soxr's resampler creation, in turns within one run, and
//    computing them as a pair without built-in arrays would;
//  - velgor_pcm_open through a real velgor-driver: the first converting
//    open in a process and a later open of the same pair in that process,
//    in resample_open_probe, a program of its own run for each measurement.
//
//   build/bin/resample_open_bench [runs]     (default 5 runs of everything)
//
// Prints medians over the runs, with the range, and the ratios the goals
// are stated in: build / speexdsp creation, first open / later open.
// "computed" is what the same filters cost a pair whose ratio has no
// built-in arrays.
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "card_files.h"
#include "harness.h"
#include "resample/bank.h"
#include "velgor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

struct Range {
  double median = 0, low = 0, high = 0;
};

Range range_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

// Microseconds per call of `fn`, over calls filling about 20 ms.
double per_call_us(const std::function<void()>& fn) {
  int64_t calls = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(20)) {
    for (int i = 0; i < 8; ++i) fn();
    calls += 8;
    now = Clock::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / static_cast<double>(calls);
}

void build_velgor(int32_t in_rate, int32_t out_rate) {
  velgor::resample_detail::FilterBank* b = velgor::resample_detail::build_bank(out_rate, in_rate);
  if (!b) std::abort();
  velgor::resample_detail::free_bank(b);
}

void compute_velgor(int32_t in_rate, int32_t out_rate) {
  velgor::resample_detail::FilterBank* b = velgor::resample_detail::compute_bank(out_rate, in_rate);
  if (!b) std::abort();
  velgor::resample_detail::free_bank(b);
}

void create_speex(int32_t in_rate, int32_t out_rate) {
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(2, static_cast<spx_uint32_t>(in_rate),
                                                 static_cast<spx_uint32_t>(out_rate), 1, &err);
  if (!st) std::abort();
  speex_resampler_destroy(st);
}

void create_soxr(int32_t in_rate, int32_t out_rate) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
  const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
  soxr_t st = soxr_create(in_rate, out_rate, 2, &err, &io, &q, &rt);
  if (!st) std::abort();
  soxr_delete(st);
}

struct Pair {
  int32_t in_rate, out_rate;
  std::vector<double> velgor, speex, soxr;  // build / creation, us
  std::vector<double> computed;             // the filters computed, us
  std::vector<double> first, later;         // velgor_pcm_open, us
};

// resample_open_probe beside this program.
std::string probe_path() {
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/') + 1) + "resample_open_probe";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<Pair> pairs;
  for (int32_t in_rate : kRates)
    for (int32_t out_rate : kRates)
      if (in_rate != out_rate) pairs.push_back(Pair{in_rate, out_rate, {}, {}, {}, {}, {}, {}});
  // Beside them an open that converts nothing: what a first open costs apart
  // from the resampler.
  pairs.push_back(Pair{48000, 48000, {}, {}, {}, {}, {}, {}});

  // Card n runs only at kRates[n]: opening it at another rate converts.
  velgor::testing::TempDir cards;
  std::vector<std::string> args = {"--clock", "free"};
  for (int32_t rate : kRates) {
    args.push_back("--card");
    args.push_back(velgor::testing::write_fixed_rate_card(cards.path(), rate, 2));
  }
  velgor::testing::DriverProcess driver(args);
  if (!driver.ready()) {
    std::fprintf(stderr, "velgor-driver did not start: %s\n", driver.output().c_str());
    return 1;
  }
  const auto card_of = [](int32_t rate) {
    return static_cast<int32_t>(std::find(std::begin(kRates), std::end(kRates), rate) - std::begin(kRates));
  };

  for (int run = 0; run < runs; ++run) {
    for (Pair& p : pairs) {
      p.velgor.push_back(per_call_us([&p] { build_velgor(p.in_rate, p.out_rate); }));
      p.speex.push_back(per_call_us([&p] { create_speex(p.in_rate, p.out_rate); }));
      p.soxr.push_back(per_call_us([&p] { create_soxr(p.in_rate, p.out_rate); }));
      p.computed.push_back(per_call_us([&p] { compute_velgor(p.in_rate, p.out_rate); }));
      const velgor::testing::ProgramResult probe = velgor::testing::run_program(
          {probe_path(), std::to_string(card_of(p.out_rate)), std::to_string(p.in_rate)},
          driver.socket_path());
      // The times are the last line.
      std::istringstream said(probe.out.substr(probe.out.rfind('\n', probe.out.size() - 2) + 1));
      double first = 0, later = 0;
      if (probe.exit_code() != 0 || !(said >> first >> later)) {
        std::fprintf(stderr, "%d to %d: %s%s\n", p.in_rate, p.out_rate, probe.out.c_str(), probe.err.c_str());
        return 1;
      }
      p.first.push_back(first);
      p.later.push_back(later);
    }
  }

  std::printf("Medians of %d runs [lowest-highest], microseconds; ratios of the medians.\n", runs);
  std::printf("%-15s %24s %8s %8s %6s %9s | %24s %24s %6s\n", "pair", "velgor filters", "speexdsp",
              "soxr", "/speex", "computed", "first velgor_pcm_open", "later velgor_pcm_open", "/later");
  double worst_build = 0, worst_open = 0;
  for (const Pair& p : pairs) {
    const Range v = range_of(p.velgor), s = range_of(p.speex), x = range_of(p.soxr);
    const Range f = range_of(p.first), l = range_of(p.later), c = range_of(p.computed);
    char name[32], vr[40], fr[40], lr[40];
    std::snprintf(name, sizeof name, "%d->%d", p.in_rate, p.out_rate);
    std::snprintf(vr, sizeof vr, "%.2f [%.2f-%.2f]", v.median, v.low, v.high);
    std::snprintf(fr, sizeof fr, "%.0f [%.0f-%.0f]", f.median, f.low, f.high);
    std::snprintf(lr, sizeof lr, "%.0f [%.0f-%.0f]", l.median, l.low, l.high);
    std::printf("%-15s %24s %8.2f %8.2f %6.2f %9.1f | %24s %24s %6.2f\n", name, vr, s.median, x.median,
                v.median / s.median, c.median, fr, lr, f.median / l.median);
    if (p.in_rate == p.out_rate) continue;
    worst_build = std::max(worst_build, v.median / s.median);
    worst_open = std::max(worst_open, f.median / l.median);
  }
  std::printf("\nOver the converting pairs, largest build / speexdsp creation: %.2f (goal 10);"
              " largest first / later open: %.2f (goal 1.5)\n",
              worst_build, worst_open);
  return 0;
}
