#include "resample/design.h"

#include <cmath>
#include <cstdlib>

#include "resample/memory.h"
#include "resample/resample.h"

namespace velgor::resample_detail {

namespace {

// Blackman-Nuttall: a0 - a1 cos w + a2 cos 2w - a3 cos 3w.
constexpr double kA0 = 0.3635819, kA1 = 0.4891775, kA2 = 0.1365995, kA3 = 0.0106411;

// Rounds to an integer in the current (nearest-even) mode, as nearbyint
// does: past 2^52 a double has no fraction left. (nearbyint itself is a
// library call on the baseline x86-64 target.)
double round_even(double v) {
  constexpr double kShift = 6755399441055744.0;  // 1.5 x 2^52
  return (v + kShift) - kShift;
}
float round_even(float v) {
  constexpr float kShift = 12582912.0f;  // 1.5 x 2^23
  return (v + kShift) - kShift;
}

struct SinCos {
  double s, c;
};

// sin(pi t) and cos(pi t) within a few units in the last place: t less the
// nearest multiple of 1/2 is exact, and its sine and cosine are Taylor series
// whose first omitted terms are below 1e-17 on [-pi/4, pi/4].
SinCos sincos_pi(double t) {
  const double n = round_even(2.0 * t);
  const double z = M_PI * (t - 0.5 * n);
  const double z2 = z * z;
  const double s =
      z * (1.0 + z2 * (-1.0 / 6 + z2 * (1.0 / 120 + z2 * (-1.0 / 5040 + z2 * (1.0 / 362880 +
          z2 * (-1.0 / 39916800 + z2 * (1.0 / 6227020800 + z2 * (-1.0 / 1307674368000.0 +
          z2 * (1.0 / 355687428096000.0)))))))));
  const double c =
      1.0 + z2 * (-1.0 / 2 + z2 * (1.0 / 24 + z2 * (-1.0 / 720 + z2 * (1.0 / 40320 +
          z2 * (-1.0 / 3628800 + z2 * (1.0 / 479001600 + z2 * (-1.0 / 87178291200.0 +
          z2 * (1.0 / 20922789888000.0))))))));
  switch (static_cast<int64_t>(n) & 3) {
    case 0: return {s, c};
    case 1: return {c, -s};
    case 2: return {-s, -c};
    default: return {-c, s};
  }
}

// Q15 as the definition rounds it: through single precision, then to the
// nearest integer, clamped. Branch-free, for the vectorised loops.
int32_t quantise(double v) {
  float t = round_even(static_cast<float>(v));
  t = t < -32768.0f ? -32768.0f : t;
  t = t > 32767.0f ? 32767.0f : t;
  return static_cast<int32_t>(t);
}

// Tap i of phase p before quantisation, by the definition.
double exact_value(int32_t i, int32_t p, int32_t length, double factor) {
  const double x = M_PI * (static_cast<double>(i - (length - 1) / 2) - p / 1024.0) * factor;
  const double v = x == 0.0 ? 1.0 : std::sin(x) / x;
  const double w = 2.0 * x / (factor * length) + M_PI;
  // Blackman-Nuttall window, 1 at the centre tap of phase 0.
  return v * (kA0 - kA1 * std::cos(w) + kA2 * std::cos(2.0 * w) - kA3 * std::cos(3.0 * w));
}

// A tap's value before quantisation, from tables of the pair: for tap i at
// k = i - centre, sin and cos of pi factor k and of 2 pi k / length. Its
// distance u = k - d from the phase's point d = p / 1024 splits both angles
// into the table's part and the phase's part.
struct PairTables {
  int32_t length, centre;
  double factor;
  double* sinc_s;    // sin(pi factor k)
  double* sinc_c;    // cos(pi factor k)
  double* window_c;  // cos(2 pi k / length)
  double* window_s;  // sin(2 pi k / length)
};

// The window as a cubic in the cosine c of 2 pi u / length: its cosines of
// w = 2 pi u / length + pi are -c, 2c^2 - 1 and -(4c^3 - 3c).
constexpr double kW0 = kA0 - kA2, kW1 = kA1 - 3.0 * kA3, kW2 = 2.0 * kA2, kW3 = 4.0 * kA3;

// Sines and cosines from the C library are within an ulp; every value here
// is within 1e-15 of the definition's (tests check the margin), and the
// bound leaves a thousand times that.
constexpr double kValueBound = 1e-12;
// Each tap's quantisation adds a few roundings of numbers below 2^17 to the
// carried error, in both computations.
constexpr double kRoundingSlack = 1e-10;
// The largest rounding of a number below 2^15 to single precision.
constexpr double kSingleRounding = 1.0 / 1024;

// Phases are built a group at a time, each step of a loop over the taps done
// for every phase of the group: the sums along a phase are chains, and the
// group's chains run side by side.
constexpr int32_t kGroup = 4;

// A group of phases: its values tap-major, `kGroup` per tap, and per phase
// what the quantisation needs.
struct Group {
  int32_t phase[kGroup];
  int32_t row[kGroup];  // where each goes in the bank
  double* y;     // length x kGroup values
  double* sums;  // length x kGroup: the shares summed up to each tap
  double scale[kGroup];  // 32768 / the sum of the phase's values
  double error[kGroup];  // how far each tap's share of 32768 may be off
  bool sure[kGroup];     // every coefficient of the phase is certain
};

void fast_values(const PairTables& t, Group& g) {
  double d[kGroup];
  SinCos sinc[kGroup], window[kGroup];
  for (int32_t k = 0; k < kGroup; ++k) {
    d[k] = g.phase[k] / 1024.0;
    sinc[k] = sincos_pi(t.factor * d[k]);
    window[k] = sincos_pi(2.0 * d[k] / t.length);
  }
  const double pi_factor = M_PI * t.factor;
  // Branch-free; the centre's taps are redone below.
  for (int32_t i = 0; i < t.length; ++i) {
    for (int32_t k = 0; k < kGroup; ++k) {
      const double u = static_cast<double>(i - t.centre) - d[k];
      const double sine = t.sinc_s[i] * sinc[k].c - t.sinc_c[i] * sinc[k].s;  // sin(pi factor u)
      const double c = t.window_c[i] * window[k].c + t.window_s[i] * window[k].s;
      g.y[i * kGroup + k] = sine * (((kW3 * c + kW2) * c + kW1) * c + kW0) / (pi_factor * u);
    }
  }
  // Near the centre the sine is small and the angle addition's absolute
  // error large against it: there it is taken directly, for |pi factor u| < 1.
  const auto reach = static_cast<int32_t>(1.0 / pi_factor) + 2;
  const int32_t from = t.centre - reach < 0 ? 0 : t.centre - reach;
  const int32_t to = t.centre + reach >= t.length ? t.length - 1 : t.centre + reach;
  for (int32_t i = from; i <= to; ++i) {
    for (int32_t k = 0; k < kGroup; ++k) {
      const double u = static_cast<double>(i - t.centre) - d[k];
      const double x = pi_factor * u;
      if (!(std::fabs(x) < 1.0)) continue;
      const double c = t.window_c[i] * window[k].c + t.window_s[i] * window[k].s;
      const double w = ((kW3 * c + kW2) * c + kW1) * c + kW0;
      g.y[i * kGroup + k] = (x == 0.0 ? 1.0 : sincos_pi(t.factor * u).s / x) * w;
    }
  }
}

// Each phase's scale and error bound; a sum too uncertain to divide by
// leaves the phase unsure.
void shares_of(int32_t length, Group& g) {
  double norm[kGroup] = {}, largest[kGroup] = {};
  for (int32_t i = 0; i < length; ++i) {
    for (int32_t k = 0; k < kGroup; ++k) {
      const double v = g.y[i * kGroup + k];
      norm[k] += v;
      largest[k] = std::fabs(v) > largest[k] ? std::fabs(v) : largest[k];
    }
  }
  for (int32_t k = 0; k < kGroup; ++k) {
    const double norm_error = length * (kValueBound + 1e-15 * std::fabs(norm[k]));
    const double low = std::fabs(norm[k]) - norm_error;
    g.sure[k] = low >= 0.5;
    g.scale[k] = 32768.0 / norm[k];
    g.error[k] = 32768.0 * (kValueBound + largest[k] * norm_error / low) / low + kRoundingSlack;
  }
}

// The definition's loop without its chain from tap to tap. The error it
// carries into tap i is the shares summed so far less the coefficients so
// far; while each tap rounds to the nearest integer the coefficients sum to
// the shares' sum rounded, so tap i is that rounding of the sums to i less
// that to i - 1. That holds where every sum lies far enough from a half (the
// error bound and the single-precision rounding) and no tap is clamped;
// where it does not, the phase is left unsure.
void summed_phases(const PairTables& t, int16_t* bank, Group& g) {
  double sum[kGroup] = {};
  for (int32_t i = 0; i < t.length; ++i) {
    for (int32_t k = 0; k < kGroup; ++k) {
      sum[k] += g.y[i * kGroup + k] * g.scale[k];
      g.sums[i * kGroup + k] = sum[k];
    }
  }
  for (int32_t k = 0; k < kGroup; ++k) {
    int16_t* row = bank + static_cast<ptrdiff_t>(g.row[k]) * t.length;
    const double* sums = g.sums + k;
    int32_t sure = g.sure[k];
    double before = 0.0;
    for (int32_t i = 0; i < t.length; ++i) {
      const double rounded = round_even(sums[i * kGroup]);
      const double coefficient = rounded - before;
      const double room = 0.5 - kSingleRounding - (i + 1) * g.error[k];
      sure &= (std::fabs(sums[i * kGroup] - rounded) < room) & (coefficient <= 32767.0) &
              (coefficient >= -32768.0);
      row[i] = static_cast<int16_t>(coefficient);
      before = rounded;
    }
    g.sure[k] = sure != 0;
  }
}

// The definition's loop, carrying each tap's rounding error into the next,
// with how far the values may be off carried beside it: a coefficient is
// certain when both ends of its range quantise alike. false when one is not.
bool carried_phase(int16_t* row, const double* y, int32_t length, double scale, double error) {
  double e = 0.0, margin = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    const double ideal = y[i * kGroup] * scale;
    margin += error;
    const double v = ideal + e;
    const int32_t coefficient = quantise(v - margin);
    if (quantise(v + margin) != coefficient) return false;
    row[i] = static_cast<int16_t>(coefficient);
    e = e + ideal - coefficient;
  }
  return true;
}

// Tables of the pair and a group's scratch in one block of doubles.
double* make_tables(PairTables& t, Group& g, int32_t out_rate, int32_t in_rate) {
  t.factor = filter_factor(out_rate, in_rate);
  t.length = filter_length(out_rate, in_rate);
  t.centre = (t.length - 1) / 2;
  const size_t count = static_cast<size_t>(t.length) * (4 + 2 * kGroup);
  auto* block = static_cast<double*>(alloc_zeroed(sizeof(double) * count));
  if (!block) return nullptr;
  t.sinc_s = block;
  t.sinc_c = block + t.length;
  t.window_c = block + 2 * t.length;
  t.window_s = block + 3 * t.length;
  g.y = block + 4 * t.length;
  g.sums = g.y + kGroup * t.length;
  for (int32_t i = 0; i < t.length; ++i) {
    const int32_t k = i - t.centre;
    const SinCos sinc = sincos_pi(t.factor * k);
    const SinCos window = sincos_pi(2.0 * k / t.length);
    t.sinc_s[i] = sinc.s;
    t.sinc_c[i] = sinc.c;
    t.window_c[i] = window.c;
    t.window_s[i] = window.s;
  }
  return block;
}

}  // namespace

int64_t gcd(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

double filter_factor(int32_t out_rate, int32_t in_rate) {
  const double factor = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  return factor > 1.0 ? 1.0 : factor;
}

int32_t filter_length(int32_t out_rate, int32_t in_rate) {
  return static_cast<int32_t>(std::ceil(16.0 / filter_factor(out_rate, in_rate)));
}

void exact_phase(int16_t* row, double* y, int32_t p, int32_t length, double factor) {
  double norm = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    y[i] = exact_value(i, p, length, factor);
    norm += y[i];
  }
  // The rounding error carries from tap to tap, so each phase sums to 32768.
  double e = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    const double ideal = 32768.0 * y[i] / norm;
    const float t = std::nearbyint(static_cast<float>(ideal + e));
    const int32_t coefficient = t < -32768.0f ? -32768 : t > 32767.0f ? 32767
                                                                       : static_cast<int32_t>(t);
    row[i] = static_cast<int16_t>(coefficient);
    e = e + ideal - coefficient;
  }
}

int32_t rate_period(int32_t out_rate, int32_t in_rate) {
  return static_cast<int32_t>(out_rate / gcd(in_rate, out_rate));
}

int32_t phases_used(int32_t period) { return period < kResamplePhases ? period : kResamplePhases; }

int32_t phase_used(int32_t period, int32_t j) {
  if (period >= kResamplePhases) return j;
  return static_cast<int32_t>(int64_t{j} * kResamplePhases / period);
}

bool build_phases(int16_t* bank, int32_t out_rate, int32_t in_rate) {
  PairTables t{};
  Group g{};
  double* block = make_tables(t, g, out_rate, in_rate);
  if (!block) return false;
  const int32_t period = rate_period(out_rate, in_rate);
  const int32_t used = phases_used(period);
  for (int32_t j = 0; j < used; j += kGroup) {
    // A short last group repeats its last phase.
    for (int32_t k = 0; k < kGroup; ++k) {
      g.row[k] = j + k < used ? j + k : used - 1;
      g.phase[k] = phase_used(period, g.row[k]);
    }
    fast_values(t, g);
    shares_of(t.length, g);
    summed_phases(t, bank, g);
    for (int32_t k = 0; k < kGroup && j + k < used; ++k) {
      int16_t* row = bank + static_cast<ptrdiff_t>(g.row[k]) * t.length;
      if (g.sure[k]) continue;
      const bool divisible = std::fabs(32768.0 / g.scale[k]) > 0.5;
      if (!divisible || !carried_phase(row, g.y + k, t.length, g.scale[k], g.error[k]))
        exact_phase(row, g.sums, g.phase[k], t.length, t.factor);
    }
  }
  std::free(block);
  return true;
}

const double kPhaseValueBound = kValueBound;

double phase_value_error(int32_t out_rate, int32_t in_rate, int32_t p) {
  PairTables t{};
  Group g{};
  double* block = make_tables(t, g, out_rate, in_rate);
  if (!block) return INFINITY;
  for (int32_t& phase : g.phase) phase = p;
  fast_values(t, g);
  double worst = 0.0;
  for (int32_t i = 0; i < t.length; ++i)
    worst = std::fmax(worst, std::fabs(exact_value(i, p, t.length, t.factor) - g.y[i * kGroup]));
  std::free(block);
  return worst;
}

}  // namespace velgor::resample_detail
