#include "resample/bank.h"

#include <cstdlib>
#include <cstring>

#include "resample/design.h"
#include "resample/memory.h"
#include "resample/resample.h"

namespace velgor::resample_detail {

namespace {

// x with a x = 1 modulo m, for a and m without a common factor.
int64_t inverse_mod(int64_t a, int64_t m) {
  int64_t r0 = m, r1 = a % m, x0 = 0, x1 = 1;
  while (r1 != 0) {
    const int64_t k = r0 / r1;
    int64_t t = r0 - k * r1;
    r0 = r1;
    r1 = t;
    t = x0 - k * x1;
    x0 = x1;
    x1 = t;
  }
  return ((x0 % m) + m) % m;
}

// The outputs of a period that starts on phase 0 with frac 0, in turn:
// output j lies at j x in_rate x 1024 / out_rate, in 1/1024 of a sample,
// stepped rather than divided out.
struct PeriodWalk {
  int64_t at = 0, rest = 0;  // the output's position, and the remainder
  int64_t q, r, out_rate;
  explicit PeriodWalk(const FilterBank& b)
      : q(int64_t{b.in_rate} * kResamplePhases / b.out_rate),
        r(int64_t{b.in_rate} * kResamplePhases % b.out_rate), out_rate(b.out_rate) {}
  int32_t sample() const { return static_cast<int32_t>(at >> kResamplePhaseBits); }
  int32_t phase() const { return static_cast<int32_t>(at & (kResamplePhases - 1)); }
  void next() {
    at += q;
    rest += r;
    if (rest >= out_rate) {
      rest -= out_rate;
      ++at;
    }
  }
};

// The period's table: its length and advance, and how an output's position
// finds its entry. Its arrays are allocated apart (or built in).
void lay_out_cycle(FilterBank& b) {
  const int64_t g = gcd(b.in_rate, b.out_rate);
  const int32_t period = static_cast<int32_t>(b.out_rate / g);
  if (period > kMaxCycle) return;  // no table: the positions are walked
  // A table of whole periods, at least as long as a group, so that moving on
  // by a group wraps at most once.
  const int32_t length = period * ((Cycle::kPad + period - 1) / period);
  b.cycle = Cycle{length, static_cast<int32_t>(int64_t{length} * b.in_rate / b.out_rate), nullptr,
                  nullptr, nullptr};
  b.cycle_period = period;
  b.cycle_unit = kResamplePhases * g;
  b.cycle_inverse = period == 1 ? 0 : inverse_mod(b.in_rate / g, period);
}

int32_t cycle_entries(const FilterBank& b) { return b.cycle.length + Cycle::kPad; }

// The table's offsets and arrays for its taps; the taps are filled by
// copy_rows.
bool build_cycle(FilterBank& b) {
  if (b.cycle.length == 0) return true;
  const int32_t entries = cycle_entries(b);
  auto* offsets = static_cast<int32_t*>(alloc_zeroed(sizeof(int32_t) * static_cast<size_t>(entries)));
  int16_t* taps = offsets ? alloc_samples(entries * b.stride) : nullptr;
  const bool frames = b.length == 16;
  int16_t* frame_taps = taps && frames ? alloc_samples(entries * Cycle::kFrameRow) : nullptr;
  if (!taps || (frames && !frame_taps)) {
    std::free(taps);
    std::free(offsets);
    return false;
  }
  PeriodWalk output(b);
  for (int32_t j = 0; j < entries; ++j, output.next()) offsets[j] = output.sample();
  b.cycle.offsets = offsets;
  b.cycle.taps = taps;
  b.cycle.frame_taps = frame_taps;
  b.bytes += sizeof(int32_t) * static_cast<size_t>(entries) +
             sizeof(int16_t) * static_cast<size_t>(entries) * (b.stride + (frames ? Cycle::kFrameRow : 0));
  return true;
}

size_t column_samples(const Columns& c) {
  return size_t{2} * Columns::kLanes * static_cast<size_t>(c.groups) * static_cast<size_t>(c.pairs);
}

// The columns' layout: each group's window and the rows it needs. A filter
// of 16 taps fills its vectors exactly and is summed faster one output at a
// time, so it gets no table; nor do rates whose window would read beyond the
// pad behind the input or whose table would be too large.
void lay_out_columns(FilterBank& b) {
  if (b.cycle.length == 0 || b.length <= 16) return;
  constexpr int32_t lanes = Columns::kLanes;
  const int64_t length = int64_t{b.cycle.length} / gcd(b.cycle.length, lanes) * lanes;
  const auto groups = static_cast<int32_t>(length / lanes);
  // Each group's window: from its first output's first sample to its last
  // output's last.
  int32_t widest = 0, narrowest = INT32_MAX;
  PeriodWalk output(b);
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t first = output.sample();
    for (int32_t k = 1; k < lanes; ++k) output.next();
    const int32_t width = output.sample() - first + b.length;
    output.next();
    widest = width > widest ? width : widest;
    narrowest = width < narrowest ? width : narrowest;
  }
  const int32_t pairs = (widest + 3) / 4 * 2;
  // A group whose outputs are all inside the input reads up to the end of
  // its rows, past the last output's taps.
  if (2 * pairs - narrowest > kLoadPad) return;
  const Columns c{groups, pairs, static_cast<int32_t>(length * b.in_rate / b.out_rate), nullptr, nullptr};
  if (sizeof(int32_t) * static_cast<size_t>(groups) + sizeof(int16_t) * column_samples(c) > kMaxColumnBytes)
    return;
  b.columns = c;
}

// The columns' starts and an array for their coefficients, which copy_rows
// fills.
bool build_columns(FilterBank& b) {
  Columns& c = b.columns;
  if (c.groups == 0) return true;
  auto* starts = static_cast<int32_t*>(alloc_zeroed(sizeof(int32_t) * static_cast<size_t>(c.groups)));
  int16_t* coefs = starts ? alloc_samples(static_cast<int32_t>(column_samples(c))) : nullptr;
  if (!coefs) {
    std::free(starts);
    return false;
  }
  PeriodWalk output(b);
  for (int32_t g = 0; g < c.groups; ++g) {
    starts[g] = output.sample();
    for (int32_t k = 0; k < Columns::kLanes; ++k) output.next();
  }
  c.starts = starts;
  c.coefs = coefs;
  b.bytes += sizeof(int32_t) * static_cast<size_t>(c.groups) + sizeof(int16_t) * column_samples(c);
  return true;
}

// Each output's taps into its lane of its group's rows, a pair of taps at a
// time. The outputs come in turn, so their positions are stepped rather
// than divided out.
void copy_columns(const FilterBank& b) {
  const Columns& c = b.columns;
  constexpr int32_t lanes = Columns::kLanes;
  constexpr int32_t row = 2 * lanes;  // samples per row of pairs
  auto* coefs = const_cast<int16_t*>(c.coefs);
  std::memset(coefs, 0, sizeof(int16_t) * column_samples(c));
  PeriodWalk output(b);
  for (int32_t g = 0; g < c.groups; ++g) {
    int16_t* rows = coefs + static_cast<ptrdiff_t>(g) * c.pairs * row;
    for (int32_t k = 0; k < lanes; ++k) {
      const int16_t* taps = b.taps + static_cast<ptrdiff_t>(phase_row(b.used, output.phase())) * b.stride;
      const int32_t shift = output.sample() - c.starts[g];
      // Window sample m = shift + i: row m / 2, element m & 1 of the lane.
      int16_t* lane = rows + static_cast<ptrdiff_t>(shift / 2) * row + 2 * k;
      int32_t i = 0;
      if (shift & 1) {
        lane[1] = taps[0];
        lane += row;
        i = 1;
      }
      for (; i + 1 < b.length; i += 2, lane += row) {
        lane[0] = taps[i];
        lane[1] = taps[i + 1];
      }
      if (i < b.length) lane[0] = taps[i];
      output.next();
    }
  }
}

// Each 16-tap row of the cycle as pairs of coefficients, each pair twice
// (once for the left samples and once for the right), in the order the
// frames' shuffle leaves them: see FrameBatch.
void copy_frame_taps(const Cycle& c) {
  auto* rows = const_cast<int16_t*>(c.frame_taps);
  for (int32_t e = 0; e < c.length + Cycle::kPad; ++e) {
    // A pair of taps as one 32-bit word, so that the loop is a few shuffles.
    uint32_t pairs[8], row[16];
    std::memcpy(pairs, c.taps + static_cast<ptrdiff_t>(e) * 16, sizeof pairs);
    for (int32_t pair = 0; pair < 8; ++pair) row[2 * pair] = row[2 * pair + 1] = pairs[pair];
    std::memcpy(rows + static_cast<ptrdiff_t>(e) * Cycle::kFrameRow, row, sizeof row);
  }
}

}  // namespace

int32_t cycle_entry(const FilterBank& b, int32_t position, int32_t frac) {
  if (b.cycle.length == 0) return -1;
  // Output j of the period has (phase, frac) = j x step modulo 1024 x out_rate.
  const int64_t within = int64_t{position & (kResamplePhases - 1)} * b.out_rate + frac;
  if (within % b.cycle_unit != 0) return -1;
  return static_cast<int32_t>((within / b.cycle_unit) * b.cycle_inverse % b.cycle_period);
}

void copy_rows(FilterBank& b) {
  for (int32_t j = 0; b.taps != b.bank && j < b.used; ++j)
    std::memcpy(b.taps + static_cast<ptrdiff_t>(j) * b.stride, b.bank + static_cast<ptrdiff_t>(j) * b.length,
                sizeof(int16_t) * static_cast<size_t>(b.length));
  auto* cycle_taps = const_cast<int16_t*>(b.cycle.taps);
  PeriodWalk output(b);
  for (int32_t j = 0; b.cycle.length > 0 && j < cycle_entries(b); ++j, output.next()) {
    std::memcpy(cycle_taps + static_cast<ptrdiff_t>(j) * b.stride,
                b.taps + static_cast<ptrdiff_t>(phase_row(b.used, output.phase())) * b.stride,
                sizeof(int16_t) * static_cast<size_t>(b.stride));
  }
  if (b.cycle.frame_taps) copy_frame_taps(b.cycle);
  if (b.columns.groups > 0) copy_columns(b);
}

namespace {

// The struct of a pair's bank and its layout, without its arrays.
FilterBank* lay_out_bank(int32_t out_rate, int32_t in_rate) {
  auto* b = static_cast<FilterBank*>(alloc_zeroed(sizeof(FilterBank)));
  if (!b) return nullptr;
  b->out_rate = out_rate;
  b->in_rate = in_rate;
  b->length = filter_length(out_rate, in_rate);
  b->stride = (b->length + 15) / 16 * 16;
  // A pair that does not go down reads all 1024 phases built with the library.
  const bool unit = filter_factor(out_rate, in_rate) == 1.0;
  b->used = unit ? kResamplePhases : phases_used(rate_period(out_rate, in_rate));
  for (int32_t p = 0; p < kResamplePhases; ++p) b->phase_offset[p] = phase_row(b->used, p) * b->length;
  lay_out_cycle(*b);
  lay_out_columns(*b);
  return b;
}

}  // namespace

FilterBank* compute_bank(int32_t out_rate, int32_t in_rate) {
  FilterBank* b = lay_out_bank(out_rate, in_rate);
  if (!b) return nullptr;
  const bool unit = filter_factor(out_rate, in_rate) == 1.0;
  b->owns_bank = !unit;
  b->bank = unit ? const_cast<int16_t*>(kUnitPhases) : alloc_samples(b->used * b->length);
  b->owns_taps = b->bank && b->stride != b->length;
  b->taps = b->owns_taps ? alloc_samples(b->used * b->stride) : b->bank;
  if (!b->taps) {
    free_bank(b);
    return nullptr;
  }
  b->bytes = sizeof(int16_t) * static_cast<size_t>(b->used) *
             ((b->owns_bank ? b->length : 0) + (b->owns_taps ? b->stride : 0));
  if ((!unit && !build_phases(b->bank, out_rate, in_rate)) || !build_cycle(*b) || !build_columns(*b)) {
    free_bank(b);
    return nullptr;
  }
  copy_rows(*b);
  return b;
}

FilterBank* bank_from_built(int32_t out_rate, int32_t in_rate, const BuiltBank& built) {
  FilterBank* b = lay_out_bank(out_rate, in_rate);
  if (!b) return nullptr;
  // Built-in arrays exist for pairs with a period's table.
  b->built_in = true;
  b->bank = const_cast<int16_t*>(built.bank);
  if (b->stride == b->length) b->taps = b->bank;
  b->cycle.offsets = built.offsets;
  b->cycle.taps = built.cycle_taps;
  b->cycle.frame_taps = built.frame_taps;
  b->columns.starts = built.column_starts;
  b->columns.coefs = built.column_coefs;
  return b;
}

bool own_phases(FilterBank& b) {
  if (b.owns_bank) return true;
  int16_t* bank = alloc_samples(b.used * b.length);
  if (!bank) return false;
  std::memcpy(bank, b.bank, sizeof(int16_t) * static_cast<size_t>(b.used) * b.length);
  if (b.taps == b.bank) b.taps = bank;
  b.bank = bank;
  b.owns_bank = true;
  return true;
}

void free_bank(FilterBank* b) {
  if (!b) return;
  if (!b->built_in) {
    std::free(const_cast<int32_t*>(b->cycle.offsets));
    std::free(const_cast<int16_t*>(b->cycle.taps));
    std::free(const_cast<int16_t*>(b->cycle.frame_taps));
    std::free(const_cast<int32_t*>(b->columns.starts));
    std::free(const_cast<int16_t*>(b->columns.coefs));
    if (b->owns_taps) std::free(b->taps);
    if (b->owns_bank) std::free(b->bank);
  }
  std::free(b);
}

}  // namespace velgor::resample_detail
