// Filter banks: the 1024 coefficient phases of one rate pair. Building one
// takes about a millisecond of sines and cosines, and a bank never changes
// once built, so every context of a pair shares one bank, built the first
// time the pair is asked for and kept for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velgor::resample_detail {

struct FilterBank {
  int32_t out_rate, in_rate;  // the pair it was built for
  int32_t length;             // taps per phase
  int32_t stride;             // taps per padded row: length rounded up to 16
  int16_t* bank;              // phase-major, `length` taps per phase
  int16_t* taps;              // the same, rows of `stride` taps, zero-padded, 32-byte aligned;
                              // `bank` itself when stride == length
  size_t bytes;               // memory held by the arrays
  FilterBank* next;           // the shared list
};

// Taps per phase for the pair: 16, more when the rate goes down.
int32_t filter_length(int32_t out_rate, int32_t in_rate);

// A bank of the caller's own, or nullptr when memory runs out.
FilterBank* build_bank(int32_t out_rate, int32_t in_rate);
void free_bank(FilterBank* b);

// The shared bank of the pair, built now when it is the pair's first use.
// Past the memory the shared banks may hold the bank is built for the caller
// alone and `*owned` is set: the caller frees it with free_bank. nullptr
// when memory runs out. Safe from any thread; it takes no lock.
const FilterBank* acquire_bank(int32_t out_rate, int32_t in_rate, bool* owned);

// Memory the shared banks may hold together.
inline constexpr size_t kSharedBankBytes = size_t{16} << 20;

}  // namespace velgor::resample_detail
