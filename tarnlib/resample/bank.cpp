#include "resample/bank.h"

#include <atomic>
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

// Output j of a period that starts on phase 0 with frac 0 lies at
// j x in_rate x 1024 / out_rate, in 1/1024 of a sample.
int64_t cycle_position(const FilterBank& b, int32_t j) {
  return int64_t{j} * b.in_rate * kResamplePhases / b.out_rate;
}

// The table's arrays and offsets; its taps are filled by copy_rows.
bool build_cycle(FilterBank& b) {
  const int64_t g = gcd(b.in_rate, b.out_rate);
  const int32_t period = static_cast<int32_t>(b.out_rate / g);
  if (period > kMaxCycle) return true;  // no table: the positions are walked
  // A table of whole periods, at least as long as a group, so that moving on
  // by a group wraps at most once.
  const int32_t length = period * ((Cycle::kPad + period - 1) / period);
  const int32_t entries = length + Cycle::kPad;
  auto* offsets = static_cast<int32_t*>(alloc_zeroed(sizeof(int32_t) * static_cast<size_t>(entries)));
  int16_t* taps = offsets ? alloc_samples(entries * b.stride) : nullptr;
  const bool frames = b.length == 16;
  int16_t* frame_taps = taps && frames ? alloc_samples(entries * Cycle::kFrameRow) : nullptr;
  if (!taps || (frames && !frame_taps)) {
    std::free(taps);
    std::free(offsets);
    return false;
  }
  for (int32_t j = 0; j < entries; ++j)
    offsets[j] = static_cast<int32_t>(cycle_position(b, j) >> kResamplePhaseBits);
  b.cycle = Cycle{length, static_cast<int32_t>(int64_t{length} * b.in_rate / b.out_rate), offsets,
                  taps, frame_taps};
  b.cycle_period = period;
  b.cycle_unit = kResamplePhases * g;
  b.cycle_inverse = period == 1 ? 0 : inverse_mod(b.in_rate / g, period);
  b.bytes += sizeof(int32_t) * static_cast<size_t>(entries) +
             sizeof(int16_t) * static_cast<size_t>(entries) * (b.stride + (frames ? Cycle::kFrameRow : 0));
  return true;
}

// The columns' layout: each group's window and the rows it needs. Their
// coefficients are filled by copy_rows. A filter of 16 taps fills its
// vectors exactly and is summed faster one output at a time, so it gets no
// table; nor do rates whose window would read beyond the pad behind the
// input or whose table would be too large.
bool build_columns(FilterBank& b) {
  if (b.cycle.length == 0 || b.length <= 16) return true;
  constexpr int32_t lanes = Columns::kLanes;
  const int64_t length = int64_t{b.cycle.length} / gcd(b.cycle.length, lanes) * lanes;
  const auto groups = static_cast<int32_t>(length / lanes);
  auto sample = [&b](int64_t j) { return static_cast<int32_t>(cycle_position(b, static_cast<int32_t>(j)) >> kResamplePhaseBits); };
  int32_t widest = 0;
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t width = sample(int64_t{g} * lanes + lanes - 1) - sample(int64_t{g} * lanes) + b.length;
    if (width > widest) widest = width;
  }
  const int32_t pairs = (widest + 3) / 4 * 2;
  // A group whose outputs are all inside the input reads up to the end of
  // its rows, past the last output's taps.
  for (int32_t g = 0; g < groups; ++g) {
    const int32_t last = sample(int64_t{g} * lanes + lanes - 1) + b.length;
    if (sample(int64_t{g} * lanes) + 2 * pairs - last > kLoadPad) return true;
  }
  const size_t bytes = sizeof(int32_t) * static_cast<size_t>(groups) +
                       sizeof(int16_t) * 2 * lanes * static_cast<size_t>(groups) * pairs;
  if (bytes > kMaxColumnBytes) return true;
  auto* starts = static_cast<int32_t*>(alloc_zeroed(sizeof(int32_t) * static_cast<size_t>(groups)));
  int16_t* coefs = starts ? alloc_samples(2 * lanes * groups * pairs) : nullptr;
  if (!coefs) {
    std::free(starts);
    return false;
  }
  for (int32_t g = 0; g < groups; ++g) starts[g] = sample(int64_t{g} * lanes);
  b.columns = Columns{groups, pairs, static_cast<int32_t>(length * b.in_rate / b.out_rate), starts, coefs};
  b.bytes += bytes;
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
  std::memset(coefs, 0, sizeof(int16_t) * row * static_cast<size_t>(c.groups) * c.pairs);
  const int64_t step = int64_t{b.in_rate} * kResamplePhases;
  const int64_t q = step / b.out_rate, r = step % b.out_rate;
  int64_t at = 0, rest = 0;  // output j at j step / out_rate, and the remainder
  for (int32_t g = 0; g < c.groups; ++g) {
    int16_t* rows = coefs + static_cast<ptrdiff_t>(g) * c.pairs * row;
    for (int32_t k = 0; k < lanes; ++k) {
      const int16_t* taps = b.taps + (at & (kResamplePhases - 1)) * b.stride;
      const auto shift = static_cast<int32_t>((at >> kResamplePhaseBits) - c.starts[g]);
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
      at += q;
      rest += r;
      if (rest >= b.out_rate) {
        rest -= b.out_rate;
        ++at;
      }
    }
  }
}

// Each 16-tap row of the cycle as pairs of coefficients, each pair twice
// (once for the left samples and once for the right), in the order the
// frames' shuffle leaves them: see FrameBatch.
void copy_frame_taps(const Cycle& c) {
  auto* rows = const_cast<int16_t*>(c.frame_taps);
  for (int32_t e = 0; e < c.length + Cycle::kPad; ++e) {
    const int16_t* taps = c.taps + static_cast<ptrdiff_t>(e) * 16;
    int16_t* row = rows + static_cast<ptrdiff_t>(e) * Cycle::kFrameRow;
    for (int32_t pair = 0; pair < 8; ++pair)
      for (int32_t channel = 0; channel < 2; ++channel) {
        row[4 * pair + 2 * channel] = taps[2 * pair];
        row[4 * pair + 2 * channel + 1] = taps[2 * pair + 1];
      }
  }
}

std::atomic<FilterBank*> g_shared{nullptr};
std::atomic<size_t> g_shared_bytes{0};

const FilterBank* find(FilterBank* from, int32_t out_rate, int32_t in_rate) {
  for (FilterBank* b = from; b; b = b->next)
    if (b->out_rate == out_rate && b->in_rate == in_rate) return b;
  return nullptr;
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
  // Only the rows of phases the pair uses: the others are never read.
  const int32_t period = rate_period(b.out_rate, b.in_rate);
  for (int32_t j = 0; b.taps != b.bank && j < phases_used(period); ++j) {
    const int32_t p = phase_used(period, j);
    std::memcpy(b.taps + p * b.stride, b.bank + p * b.length,
                sizeof(int16_t) * static_cast<size_t>(b.length));
  }
  auto* cycle_taps = const_cast<int16_t*>(b.cycle.taps);
  for (int32_t j = 0; b.cycle.length > 0 && j < b.cycle.length + Cycle::kPad; ++j) {
    const int64_t phase = cycle_position(b, j) & (kResamplePhases - 1);
    std::memcpy(cycle_taps + static_cast<ptrdiff_t>(j) * b.stride, b.taps + phase * b.stride,
                sizeof(int16_t) * static_cast<size_t>(b.stride));
  }
  if (b.cycle.frame_taps) copy_frame_taps(b.cycle);
  if (b.columns.groups > 0) copy_columns(b);
}

FilterBank* build_bank(int32_t out_rate, int32_t in_rate) {
  const int32_t length = filter_length(out_rate, in_rate);
  const int32_t stride = (length + 15) / 16 * 16;
  // A pair that does not go down reads the phases built with the library.
  const bool unit = filter_factor(out_rate, in_rate) == 1.0;

  auto* b = static_cast<FilterBank*>(alloc_zeroed(sizeof(FilterBank)));
  // Of the 1024 phases only those the pair uses are written.
  void* bank_block = nullptr;
  void* taps_block = nullptr;
  int16_t* bank = !b     ? nullptr
                  : unit ? const_cast<int16_t*>(kUnitPhases)
                         : alloc_sparse_samples(kResamplePhases * length, &bank_block);
  int16_t* taps = bank && stride != length ? alloc_sparse_samples(kResamplePhases * stride, &taps_block) : bank;
  if (!taps) {
    std::free(bank_block);
    std::free(b);
    return nullptr;
  }
  b->bank_block = bank_block;
  b->taps_block = taps_block;
  b->out_rate = out_rate;
  b->in_rate = in_rate;
  b->length = length;
  b->stride = stride;
  b->bank = bank;
  b->taps = taps;
  b->bytes = sizeof(int16_t) * kResamplePhases * ((unit ? 0 : length) + (taps != bank ? stride : 0));
  if ((!unit && !build_phases(bank, out_rate, in_rate)) || !build_cycle(*b) || !build_columns(*b)) {
    free_bank(b);
    return nullptr;
  }
  copy_rows(*b);
  return b;
}

bool own_phases(FilterBank& b) {
  if (b.bank_block) return true;
  void* block = nullptr;
  int16_t* bank = alloc_sparse_samples(kResamplePhases * b.length, &block);
  if (!bank) return false;
  std::memcpy(bank, b.bank, sizeof(int16_t) * kResamplePhases * static_cast<size_t>(b.length));
  if (b.taps == b.bank) b.taps = bank;
  b.bank = bank;
  b.bank_block = block;
  return true;
}

void free_bank(FilterBank* b) {
  if (!b) return;
  std::free(const_cast<int32_t*>(b->cycle.offsets));
  std::free(const_cast<int16_t*>(b->cycle.taps));
  std::free(const_cast<int16_t*>(b->cycle.frame_taps));
  std::free(const_cast<int32_t*>(b->columns.starts));
  std::free(const_cast<int16_t*>(b->columns.coefs));
  std::free(b->taps_block);
  std::free(b->bank_block);
  std::free(b);
}

const FilterBank* acquire_bank(int32_t out_rate, int32_t in_rate, bool* owned) {
  *owned = false;
  FilterBank* head = g_shared.load(std::memory_order_acquire);
  if (const FilterBank* b = find(head, out_rate, in_rate)) return b;

  FilterBank* fresh = build_bank(out_rate, in_rate);
  if (!fresh) return nullptr;
  if (g_shared_bytes.fetch_add(fresh->bytes) + fresh->bytes > kSharedBankBytes) {
    g_shared_bytes.fetch_sub(fresh->bytes);
    *owned = true;
    return fresh;
  }
  // Another thread may have published the same pair meanwhile: then its bank
  // is used and this one dropped.
  for (;;) {
    if (const FilterBank* b = find(head, out_rate, in_rate)) {
      g_shared_bytes.fetch_sub(fresh->bytes);
      free_bank(fresh);
      return b;
    }
    fresh->next = head;
    if (g_shared.compare_exchange_weak(head, fresh, std::memory_order_release,
                                       std::memory_order_acquire))
      return fresh;
  }
}

}  // namespace velgor::resample_detail
