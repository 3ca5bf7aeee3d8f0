// Resampler throughput against speexdsp, libsamplerate and soxr, measured in
// one run on the same input: 60 s of stereo 16-bit noise and of a music-like
// signal, converted in blocks of 4096 input frames. Prints output frames per
// second for every engine, the ratio of the production path to each peer, the
// cost of building a rate pair's filters and of a later open of the pair
// beside the peers' creation, and the SNR of a 1 kHz sine. (Every pair, and
// velgor_pcm_open through the driver: resample_open_bench.)
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "resample/bank.h"
#include "resample/resample.h"

namespace {

// Each timed pass converts the whole signal: 44100 * 60 = 2,646,000 frames at 44100 Hz.
constexpr int32_t kSeconds = 60;
// The output buffers take their size from this too: 2 * 4096 + 64 = 8256 frames. That covers
// ratios up to 2; 44100 to 48000 gives about 4459 frames a block.
constexpr int32_t kBlock = 4096;  // input frames per call

struct Case {
  const char* name;
  int32_t in_rate, out_rate, in_channels;  // output is always stereo
};
constexpr Case kCases[] = {{"44100_to_48000_stereo", 44100, 48000, 2},
                           {"48000_to_44100_stereo", 48000, 44100, 2},
                           {"44100_to_48000_mono_to_stereo", 44100, 48000, 1}};
constexpr const char* kSignals[] = {"noise", "music"};

// Interleaved 16-bit signal of `channels` channels.
std::vector<int16_t> make_signal(const std::string& kind, int32_t rate, int32_t channels) {
  const size_t frames = static_cast<size_t>(rate) * kSeconds;
  std::vector<int16_t> s(frames * channels);
  // The seed is fixed, so every engine and every repetition converts the same samples.
  std::mt19937 rng(12345);
  if (kind == "noise") {
    // Half of full scale, which leaves headroom for the overshoot of the filters.
    std::uniform_int_distribution<int> d(-16384, 16383);
    for (auto& v : s) v = static_cast<int16_t>(d(rng));
    return s;
  }
  // Chords of three notes with four harmonics each, a new chord every half
  // second with a struck envelope, the voices panned apart, a little noise.
  const double roots[] = {220.0, 261.63, 196.0, 293.66, 246.94, 174.61};
  const double intervals[] = {1.0, 1.2599, 1.4983};
  std::normal_distribution<double> hiss(0.0, 60.0);
  for (size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    // The number of the half second: t = 1.25 gives chord 2 and since = 0.25, and so the root
    // 196.0. The six roots repeat every 3 s.
    const int chord = static_cast<int>(t * 2.0);
    const double since = t - chord * 0.5;
    // Rises with a time constant of 5 ms and decays with one of 250 ms. It is 0 at the start of
    // each chord, so a chord's notes always begin from silence.
    const double env = (1.0 - std::exp(-since * 200.0)) * std::exp(-since * 4.0);
    double l = 0.0, r = 0.0;
    for (int n = 0; n < 3; ++n) {
      const double f0 = roots[chord % 6] * intervals[n];
      double voice = 0.0;
      for (int h = 1; h <= 4; ++h) voice += std::sin(2.0 * M_PI * f0 * h * t) / (h * h);
      // The left and right weights are 1.0/0.4, 0.7/0.7 and 0.4/1.0 for the three notes, 2.1 in
      // total on each side.
      l += voice * (1.0 - 0.3 * n);
      r += voice * (0.4 + 0.3 * n);
    }
    // The casts below don't clamp, so the level must stay within 16 bits. A voice reaches at most
    // 1 + 1/4 + 1/9 + 1/16 = 1.42, which makes 6000 * 2.1 * 1.42, about 17,900, plus the hiss.
    const double left = 6000.0 * env * l + hiss(rng), right = 6000.0 * env * r + hiss(rng);
    if (channels == 2) {
      s[2 * f] = static_cast<int16_t>(std::lround(left));
      s[2 * f + 1] = static_cast<int16_t>(std::lround(right));
    } else {
      s[f] = static_cast<int16_t>(std::lround(0.5 * (left + right)));
    }
  }
  return s;
}

// Builds each signal on first use and keeps it until the program ends. The returned reference
// stays valid when later signals are added, since std::map doesn't move its elements.
const std::vector<int16_t>& signal(const std::string& kind, int32_t rate, int32_t channels) {
  static std::map<std::string, std::vector<int16_t>> cache;
  const std::string key = kind + std::to_string(rate) + "/" + std::to_string(channels);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, make_signal(kind, rate, channels)).first;
  return it->second;
}

// One engine converting blocks: returns the stereo output frames it wrote.
class Engine {
 public:
  virtual ~Engine() = default;
  // `in` holds at most kBlock interleaved frames in the case's channel count; `out` must have room
  // for 2 * kBlock + 64 stereo frames. An engine keeps its filter state between calls, so the
  // count returned can differ from block to block.
  virtual int32_t process(const int16_t* in, int32_t frames, int16_t* out) = 0;
};

class Ours : public Engine {
 public:
  // Asks for two output channels whatever the input has, so mono is doubled inside the resampler
  // and not by double_mono. The output side comes first in these arguments, the reverse of
  // speexdsp and soxr.
  Ours(const Case& c, velgor::ResampleKernel kernel)
      : ctx_(velgor::resampler_create(2, c.in_channels, c.out_rate, c.in_rate)) {
    velgor::resampler_set_kernel(ctx_, kernel);
  }
  ~Ours() override { velgor::resampler_destroy(ctx_); }
  int32_t process(const int16_t* in, int32_t frames, int16_t* out) override {
    return velgor::resampler_process(ctx_, out, in, frames);
  }

 private:
  velgor::resample_context* ctx_;
};

// The peers convert channel for channel; mono input is converted as mono and
// then doubled into the stereo output, which is counted in their time.
void double_mono(int16_t* out, int32_t frames) {
  // Runs backwards because it works in place: frame k lands on 2k and 2k + 1, which are never
  // below k. Going forwards, a b c would lose b when a is written to out[1]; backwards it becomes
  // a a b b c c.
  for (int32_t k = frames - 1; k >= 0; --k) out[2 * k + 1] = out[2 * k] = out[k];
}

class Speex : public Engine {
 public:
  Speex(const Case& c, int quality) : channels_(c.in_channels) {
    int err = 0;
    st_ = speex_resampler_init(static_cast<spx_uint32_t>(channels_),
                               static_cast<spx_uint32_t>(c.in_rate),
                               static_cast<spx_uint32_t>(c.out_rate), quality, &err);
    // Drops the zeros the filter's delay would put at the start of the output. It has to come
    // before the first block.
    speex_resampler_skip_zeros(st_);
  }
  ~Speex() override { speex_resampler_destroy(st_); }
  int32_t process(const int16_t* in, int32_t frames, int16_t* out) override {
    spx_uint32_t in_len = static_cast<spx_uint32_t>(frames);
    // Both lengths count frames per channel and are updated by the call: out_len goes in as the
    // room available and comes back as the frames written.
    spx_uint32_t out_len = static_cast<spx_uint32_t>(2 * kBlock + 64);
    speex_resampler_process_interleaved_int(st_, in, &in_len, out, &out_len);
    const auto m = static_cast<int32_t>(out_len);
    if (channels_ == 1) double_mono(out, m);
    return m;
  }

 private:
  int channels_;
  SpeexResamplerState* st_;
};

class Samplerate : public Engine {
 public:
  // The float buffers are allocated here so that process() allocates nothing while timed.
  // channels_ must stay declared before in_, whose size is computed from it.
  explicit Samplerate(const Case& c)
      : channels_(c.in_channels), ratio_(static_cast<double>(c.out_rate) / c.in_rate),
        in_(static_cast<size_t>(kBlock) * channels_), out_(static_cast<size_t>(2 * kBlock + 64) * 2) {
    int err = 0;
    st_ = src_new(SRC_SINC_FASTEST, channels_, &err);
  }
  ~Samplerate() override { src_delete(st_); }
  int32_t process(const int16_t* in, int32_t frames, int16_t* out) override {
    // This library works on floats, so the conversions from and to 16 bits count in its time.
    // Their lengths are in samples, not frames.
    src_short_to_float_array(in, in_.data(), frames * channels_);
    // Zeroed so that end_of_input stays 0: more blocks may follow each one.
    SRC_DATA d{};
    d.data_in = in_.data();
    d.data_out = out_.data();
    d.input_frames = frames;
    d.output_frames = static_cast<long>(out_.size()) / channels_;
    // Output rate over input rate: 48000 / 44100 = 1.0884.
    d.src_ratio = ratio_;
    src_process(st_, &d);
    const auto m = static_cast<int32_t>(d.output_frames_gen);
    src_float_to_short_array(out_.data(), out, m * channels_);
    if (channels_ == 1) double_mono(out, m);
    return m;
  }

 private:
  int channels_;
  double ratio_;
  std::vector<float> in_, out_;
  SRC_STATE* st_;
};

class Soxr : public Engine {
 public:
  Soxr(const Case& c, unsigned long quality) : channels_(c.in_channels) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    // One thread, so that the comparison is of work done on a single core.
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    st_ = soxr_create(c.in_rate, c.out_rate, static_cast<unsigned>(channels_), &err, &io, &q, &rt);
  }
  ~Soxr() override { soxr_delete(st_); }
  int32_t process(const int16_t* in, int32_t frames, int16_t* out) override {
    size_t done_in = 0, done_out = 0;
    // The lengths are frames per channel; done_out receives the number written.
    soxr_process(st_, in, static_cast<size_t>(frames), &done_in, out, 2 * kBlock + 64, &done_out);
    const auto m = static_cast<int32_t>(done_out);
    if (channels_ == 1) double_mono(out, m);
    return m;
  }

 private:
  int channels_;
  soxr_t st_;
};

// Holds a factory instead of an engine, so that each measurement starts with fresh filter state.
struct EngineKind {
  const char* name;
  std::function<std::unique_ptr<Engine>(const Case&)> make;
};

// Built once and kept, because the registered benchmarks hold references to its elements. The
// names are also keys: main looks up "velgor_production" by its text and prints no throughput for
// a signal without it.
const std::vector<EngineKind>& engines() {
  static const std::vector<EngineKind> all = {
      {"velgor_production",
       [](const Case& c) { return std::make_unique<Ours>(c, velgor::resample_best_kernel()); }},
      {"velgor_sse2",
       [](const Case& c) { return std::make_unique<Ours>(c, velgor::ResampleKernel::sse2); }},
      {"velgor_reference",
       [](const Case& c) { return std::make_unique<Ours>(c, velgor::ResampleKernel::reference); }},
      {"speexdsp_q1", [](const Case& c) { return std::make_unique<Speex>(c, 1); }},
      {"speexdsp_q3", [](const Case& c) { return std::make_unique<Speex>(c, 3); }},
      {"samplerate_sinc_fastest", [](const Case& c) { return std::make_unique<Samplerate>(c); }},
      {"soxr_quick", [](const Case& c) { return std::make_unique<Soxr>(c, SOXR_QQ); }},
      {"soxr_low", [](const Case& c) { return std::make_unique<Soxr>(c, SOXR_LQ); }},
  };
  return all;
}

void convert(benchmark::State& state, const Case& c, const char* kind, const EngineKind& e) {
  // The signal, the buffer and the engine are made ahead of the timed loop, so none of them count.
  const std::vector<int16_t>& in = signal(kind, c.in_rate, c.in_channels);
  const int32_t frames = static_cast<int32_t>(in.size()) / c.in_channels;
  std::vector<int16_t> out(static_cast<size_t>(2 * kBlock + 64) * 2);
  auto engine = e.make(c);
  int64_t produced = 0;
  for (auto _ : state) {
    for (int32_t at = 0; at < frames; at += kBlock) {
      // The last block is shorter: 2,646,000 frames are 645 full blocks and one of 4080. The
      // engine isn't reset between passes, so the next pass continues the same stream.
      const int32_t n = std::min(kBlock, frames - at);
      produced += engine->process(in.data() + static_cast<size_t>(at) * c.in_channels, n,
                                  out.data());
    }
    // Makes the output count as used, so the compiler can't drop the conversion.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // kIsRate divides the total by the time of the run, which is CPU time unless a benchmark asks
  // for real time.
  state.counters["out_frames_per_s"] =
      benchmark::Counter(static_cast<double>(produced), benchmark::Counter::kIsRate);
}

// Opening a converting stream: the first open of a rate pair builds its
// filters (here a bank of its own each time), later ones reuse them; beside
// them the peers' context creation.
struct OpenKind {
  const char* name;
  // The output rate comes first here; the speexdsp and soxr entries swap the two for their
  // libraries. A plain function pointer is enough since the lambdas capture nothing.
  void (*open_close)(int32_t out_rate, int32_t in_rate);
};
const OpenKind kOpens[] = {
    {"velgor_build", [](int32_t out_rate, int32_t in_rate) {
       velgor::resample_detail::FilterBank* b = velgor::resample_detail::build_bank(out_rate, in_rate);
       benchmark::DoNotOptimize(b);
       velgor::resample_detail::free_bank(b);
     }},
    {"velgor_again", [](int32_t out_rate, int32_t in_rate) {
       // Shows the cost of reuse only if the pair's bank already exists, which the untimed call in
       // open_close sees to.
       velgor::resample_context* ctx = velgor::resampler_create(2, 2, out_rate, in_rate);
       benchmark::DoNotOptimize(ctx);
       velgor::resampler_destroy(ctx);
     }},
    {"speexdsp_q1", [](int32_t out_rate, int32_t in_rate) {
       int err = 0;
       SpeexResamplerState* st = speex_resampler_init(2, static_cast<spx_uint32_t>(in_rate),
                                                      static_cast<spx_uint32_t>(out_rate), 1, &err);
       benchmark::DoNotOptimize(st);
       speex_resampler_destroy(st);
     }},
    {"soxr_quick", [](int32_t out_rate, int32_t in_rate) {
       soxr_error_t err = nullptr;
       const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
       const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
       const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
       soxr_t st = soxr_create(in_rate, out_rate, 2, &err, &io, &q, &rt);
       benchmark::DoNotOptimize(st);
       soxr_delete(st);
     }},
};
struct OpenPair {
  const char* name;
  int32_t in_rate, out_rate;
};
constexpr OpenPair kOpenPairs[] = {{"44100_to_48000", 44100, 48000},
                                   {"48000_to_44100", 48000, 44100},
                                   {"8000_to_48000", 8000, 48000},
                                   {"48000_to_8000", 48000, 8000}};

// The call ahead of the loop isn't timed. It matters for velgor_again; velgor_build frees its bank
// on every call and so builds anew in each pass.
void open_close(benchmark::State& state, const OpenKind& kind, const OpenPair& pair) {
  kind.open_close(pair.out_rate, pair.in_rate);  // the pair's bank exists from here on
  for (auto _ : state) kind.open_close(pair.out_rate, pair.in_rate);
}

// Collects the median of every benchmark's counter (or time) for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Both are keyed by the name a benchmark was registered under; main rebuilds the same strings to
  // read them.
  std::map<std::string, double> rate, seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class still prints the usual console table.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With three repetitions the library reports several aggregates, such as mean and median;
      // only the median is kept.
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      // The registered name alone, without suffixes such as the repetition count, which would make
      // main's lookups miss.
      const std::string name = r.run_name.function_name;
      auto it = r.counters.find("out_frames_per_s");
      if (it != r.counters.end()) rate[name] = it->second.value;
      // The time is in the benchmark's own unit and the multiplier is units per second: 250 us /
      // 1e6 = 0.00025 s.
      seconds[name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
};

// SNR of a 1 kHz sine at -3 dBFS converted 44100 -> 48000: the output's best
// fitting 1 kHz sine (with offset) is the signal, the rest is noise.
double sine_snr(const EngineKind& e) {
  const Case c{"snr", 44100, 48000, 1};
  const int32_t frames = 44100 * 2;
  // 10^(-3/20) = 0.708, so the peak is about 23,197.
  const double amplitude = 32767.0 * std::pow(10.0, -3.0 / 20.0);
  std::vector<int16_t> in(frames);
  for (int32_t k = 0; k < frames; ++k)
    in[k] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * 1000.0 * k / 44100.0)));
  auto engine = e.make(c);
  std::vector<double> left;
  std::vector<int16_t> out(static_cast<size_t>(2 * kBlock + 64) * 2);
  for (int32_t at = 0; at < frames; at += kBlock) {
    const int32_t m = engine->process(in.data() + at, std::min(kBlock, frames - at), out.data());
    // Only the left channel is kept; the input is mono.
    for (int32_t k = 0; k < m; ++k) left.push_back(out[2 * k]);
  }
  // Skip the start-up and the tail; fit a sin + b cos + d by least squares.
  const size_t from = 4800, to = left.size() - 4800;
  // Columns 0 to 2 sum the products of the basis functions, column 3 their products with the
  // output.
  double m[3][4] = {};
  for (size_t k = from; k < to; ++k) {
    // The phase counts from the first output frame. An engine's delay needs no correction, since
    // it only shifts weight between a and b.
    const double w = 2.0 * M_PI * 1000.0 * static_cast<double>(k) / 48000.0;
    const double basis[3] = {std::sin(w), std::cos(w), 1.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += basis[i] * basis[j];
      m[i][3] += basis[i] * left[k];
    }
  }
  // No pivoting is needed: over some 86,400 frames the diagonal is near 43,200, 43,200 and 86,400,
  // and the other sums are close to 0.
  for (int i = 0; i < 3; ++i) {  // Gauss-Jordan on the 3x3 normal equations
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      const double f = m[j][i] / m[i][i];
      for (int k = 0; k < 4; ++k) m[j][k] -= f * m[i][k];
    }
  }
  // Only the diagonal and the last column are left, so each unknown is a single division.
  const double a = m[0][3] / m[0][0], b = m[1][3] / m[1][1], d = m[2][3] / m[2][2];
  double signal_power = 0.0, noise_power = 0.0;
  for (size_t k = from; k < to; ++k) {
    const double w = 2.0 * M_PI * 1000.0 * static_cast<double>(k) / 48000.0;
    const double fit = a * std::sin(w) + b * std::cos(w) + d;
    // The offset d is part of the fit but not of the signal, so a constant offset counts as
    // neither signal nor noise.
    signal_power += (fit - d) * (fit - d);
    noise_power += (left[k] - fit) * (left[k] - fit);
  }
  // These are powers, hence 10 and not 20: a ratio of 1e9 is 90 dB.
  return 10.0 * std::log10(signal_power / noise_power);
}

}  // namespace

int main(int argc, char** argv) {
  // The lambdas run only later, in RunSpecifiedBenchmarks. They may hold c and e by reference
  // because kCases and engines() last for the whole program.
  for (const Case& c : kCases)
    for (const char* kind : kSignals)
      for (const EngineKind& e : engines())
        benchmark::RegisterBenchmark(
            (std::string(c.name) + "/" + kind + "/" + e.name).c_str(),
            [&c, kind, &e](benchmark::State& s) { convert(s, c, kind, e); })
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(3)
            ->ReportAggregatesOnly(true);
  for (const OpenPair& p : kOpenPairs)
    for (const OpenKind& k : kOpens)
      benchmark::RegisterBenchmark((std::string("open/") + p.name + "/" + k.name).c_str(),
                                   [&k, &p](benchmark::State& s) { open_close(s, k, p); })
          ->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

  // Takes the library's own flags out of argv; whatever remains is unknown and ends the program
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  std::printf("\nvelgor production kernel: %s\n",
              velgor::resample_best_kernel() == velgor::ResampleKernel::avx2 ? "avx2" : "sse2");
  std::printf("\nThroughput in output frames/s (median of 3), and production / engine:\n");
  for (const Case& c : kCases) {
    for (const char* kind : kSignals) {
      const std::string base = std::string(c.name) + "/" + kind + "/";
      // A benchmark that a filter left out reads as 0 here, and its signal is skipped.
      const double ours = collector.rate[base + "velgor_production"];
      if (ours <= 0) continue;
      std::printf("  %s, %s\n", c.name, kind);
      for (const EngineKind& e : engines()) {
        const double r = collector.rate[base + e.name];
        // Above 1 means the production path is faster than this engine.
        if (r > 0) std::printf("    %-26s %12.0f  x%.2f\n", e.name, r, ours / r);
      }
    }
  }
  std::printf("\nOpen and close of a stereo context (median of 3), and / speexdsp_q1:\n");
  for (const OpenPair& p : kOpenPairs) {
    const double speex = collector.seconds[std::string("open/") + p.name + "/speexdsp_q1"];
    for (const OpenKind& k : kOpens) {
      const std::string name = std::string("open/") + p.name + "/" + k.name;
      // Without a speexdsp figure for the pair there is nothing to divide by, so its lines are
      // left out.
      if (!collector.seconds.count(name) || speex <= 0) continue;
      // Here the ratio is of times, so above 1 means slower than speexdsp.
      std::printf("  %-36s %10.2f us  x%.2f\n", name.c_str(), collector.seconds[name] * 1e6,
                  collector.seconds[name] / speex);
    }
  }
  std::printf("\nSNR of a 1 kHz sine at -3 dBFS, 44100 to 48000:\n");
  // Runs outside the benchmark library, so a benchmark filter doesn't affect it.
  for (const EngineKind& e : engines()) std::printf("  %-26s %6.1f dB\n", e.name, sine_snr(e));
  benchmark::Shutdown();
  return 0;
}
