// Where a pair's bank comes from: the arrays built with the library where
// its ratio has them, else computed; and the list the process shares.
#include <atomic>
#include <cstdlib>

#include "resample/bank.h"
#include "resample/design.h"

namespace velgor::resample_detail {

// Written by velgor_built_banks_gen when the library is built: the arrays
// of the ratios between the usual rates, computed by compute_bank.
#include "resample/built_banks.inc"

namespace {

std::atomic<FilterBank*> g_shared{nullptr};
std::atomic<size_t> g_shared_bytes{0};

const FilterBank* find(FilterBank* from, int32_t out_rate, int32_t in_rate) {
  for (FilterBank* b = from; b; b = b->next)
    if (b->out_rate == out_rate && b->in_rate == in_rate) return b;
  return nullptr;
}

}  // namespace

const BuiltBank* find_built_bank(int32_t out_rate, int32_t in_rate) {
  const int64_t g = gcd(out_rate, in_rate);
  for (const BuiltBank& b : kBuiltBanks)
    if (b.out_rate == out_rate / g && b.in_rate == in_rate / g) return &b;
  return nullptr;
}

FilterBank* build_bank(int32_t out_rate, int32_t in_rate) {
  const BuiltBank* built = find_built_bank(out_rate, in_rate);
  return built ? bank_from_built(out_rate, in_rate, *built) : compute_bank(out_rate, in_rate);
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
