// Filter banks: the coefficient phases of one rate pair, only those the
// pair's outputs fall on (160 of 1024 for 44100 to 48000, one for 48000 to
// 8000), one row each. A bank never changes once built, so every context of
// a pair shares one bank, built the first time the pair is asked for and kept
// for the life of the process. The pairs of the usual rates read arrays
// computed when the library is built (built_banks_gen.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "resample/design.h"
#include "resample/kernel.h"
#include "resample/resample.h"

namespace velgor::resample_detail {

struct FilterBank {
  int32_t out_rate, in_rate;  // the pair it was built for
  int32_t length;             // taps per phase
  int32_t stride;             // taps per padded row: length rounded up to 16
  int32_t used;               // rows: the phases used (phase_row), 1024 for the
                              // built-in phases of pairs that do not go down
  int16_t* bank;              // `used` rows of `length` taps
  int32_t phase_offset[kResamplePhases];  // where phase p's row starts in `bank`, in taps:
                                          // one load in the scalar loops, no arithmetic
  int16_t* taps;              // the same, rows of `stride` taps, zero-padded, 32-byte aligned;
                              // `bank` itself when stride == length, else nullptr when built
                              // in (every output then reads the period's table)
  Cycle cycle;                // the period's table; length 0 when it would be too long
  int32_t cycle_period;       // outputs after which the positions repeat, when there is a table
  int64_t cycle_unit;         // 1024 x gcd(in_rate, out_rate): see cycle_entry
  int64_t cycle_inverse;      // in_rate / gcd times this is 1 modulo the period
  Columns columns;            // the period's outputs side by side; groups 0 when there
                              // is no cycle or the table would be too large
  bool owns_bank, owns_taps;  // false: kUnitPhases, or taps == bank
  bool built_in;              // the arrays are the library's own: only the struct is freed
  size_t bytes;               // memory held by the arrays
  FilterBank* next;           // the shared list
};

// The entry of the bank's cycle that an output at (position, frac) is, or
// -1 when the bank has no cycle or the position is not one of the period's.
int32_t cycle_entry(const FilterBank& b, int32_t position, int32_t frac);

// Longest period that gets a table.
inline constexpr int32_t kMaxCycle = 4096;
// Largest table of columns: beyond it the rows would not stay in the caches.
inline constexpr size_t kMaxColumnBytes = size_t{256} << 10;

// The arrays of a pair computed when the library is built, for a ratio in
// lowest terms; sizes as compute_bank lays them out.
struct BuiltBank {
  int32_t out_rate, in_rate;
  const int16_t* bank;            // used x length (kUnitPhases for pairs that do not go down)
  const int32_t* offsets;         // the cycle's, length + kPad
  const int16_t* cycle_taps;      // (length + kPad) x stride
  const int16_t* frame_taps;      // (length + kPad) x kFrameRow; nullptr but for 16 taps
  const int32_t* column_starts;   // nullptr: no columns
  const int16_t* column_coefs;
};
// The built-in arrays of the pair's ratio, or nullptr.
const BuiltBank* find_built_bank(int32_t out_rate, int32_t in_rate);

// A bank of the caller's own, or nullptr when memory runs out: from the
// built-in arrays where the ratio has them (nothing but the struct is
// allocated), else computed.
FilterBank* build_bank(int32_t out_rate, int32_t in_rate);
// Always computed, into arrays of its own (but for the phases of pairs that
// do not go down, kUnitPhases).
FilterBank* compute_bank(int32_t out_rate, int32_t in_rate);
FilterBank* bank_from_built(int32_t out_rate, int32_t in_rate, const BuiltBank& built);
void free_bank(FilterBank* b);
// Gives a computed bank phases of its own where it reads those built with
// the library, so that they can be altered (tests). false when memory runs
// out.
bool own_phases(FilterBank& b);
// Copies the phases of `bank` into the padded rows, the cycle's table and
// the columns again, after they were altered (tests).
void copy_rows(FilterBank& b);

// The shared bank of the pair, built now when it is the pair's first use.
// Past the memory the shared banks may hold the bank is built for the caller
// alone and `*owned` is set: the caller frees it with free_bank. nullptr
// when memory runs out. Safe from any thread; it takes no lock.
const FilterBank* acquire_bank(int32_t out_rate, int32_t in_rate, bool* owned);

// Memory the shared banks may hold together.
inline constexpr size_t kSharedBankBytes = size_t{16} << 20;

}  // namespace velgor::resample_detail
