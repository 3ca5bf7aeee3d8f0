// The filter's coefficients: each phase a windowed sinc quantised to Q15.
//
// exact_phase is the definition: every tap's sine and cosines from the C
// library. build_phases gives the same coefficients several times faster: it
// finds the sines and cosines by angle addition from a few tables, bounds how
// far that can be from the definition, and computes a phase by the
// definition whenever a coefficient's rounding could go the other way within
// that bound.
#pragma once

#include <cstdint>

namespace velgor::resample_detail {

int64_t gcd(int64_t a, int64_t b);

// Going down, the cut-off follows the output rate: the filter gets longer.
double filter_factor(int32_t out_rate, int32_t in_rate);
// Taps per phase: 16, more when the rate goes down.
int32_t filter_length(int32_t out_rate, int32_t in_rate);

// Phase p's `length` coefficients into `row`; `y` holds `length` values of
// scratch.
void exact_phase(int16_t* row, double* y, int32_t p, int32_t length, double factor);

// Outputs after which a pair's positions repeat: out_rate / gcd(in_rate,
// out_rate).
int32_t rate_period(int32_t out_rate, int32_t in_rate);
// The phases a pair's outputs fall on. An output's position (in 1/1024 of
// an input sample) moves by in_rate / out_rate samples from phase 0, so its
// phase is 1024 j / period rounded down for some j below the period; from a
// period of 1024 on every phase is used.
int32_t phases_used(int32_t period);
int32_t phase_used(int32_t period, int32_t j);  // j < phases_used(period), rising

// A bank holds one row per phase used, rising: the row of phase p, the
// inverse of phase_used. Phase p = floor(1024 j / used) lies in
// (1024 j / used - 1, 1024 j / used], so p x used / 1024 lies in (j - 1, j].
inline int32_t phase_row(int32_t used, int32_t p) {
  return (p * used + 1023) >> 10;
}

// The `length` coefficients of each phase the pair uses, row after row in
// `bank` (phases_used rows). false when memory runs out.
bool build_phases(int16_t* bank, int32_t out_rate, int32_t in_rate);

// Every pair whose rate goes up or stays has factor 1 and 16 taps:
// the same phases for all of them, built with the library (1024 x 16,
// phase-major, 32-byte aligned).
inline constexpr int32_t kUnitTaps = 16;
extern const int16_t kUnitPhases[];

// Tests: the largest distance between the fast path's value of a tap before
// quantisation and the definition's, over phase p; and the bound the fast
// path assumes for it.
double phase_value_error(int32_t out_rate, int32_t in_rate, int32_t p);
extern const double kPhaseValueBound;

}  // namespace velgor::resample_detail
