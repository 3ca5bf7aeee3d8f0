#include "resample/bank.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "resample/memory.h"
#include "resample/resample.h"

namespace velgor::resample_detail {

namespace {

// Going down, the cut-off follows the output rate: the filter gets longer.
double filter_factor(int32_t out_rate, int32_t in_rate) {
  const double factor = static_cast<double>(out_rate) / static_cast<double>(in_rate);
  return factor > 1.0 ? 1.0 : factor;
}

// One phase's windowed sinc, quantised to Q15. The rounding error carries
// from tap to tap, so each phase sums to 32768.
void build_phase(int16_t* row, double* y, int32_t p, int32_t length, double factor) {
  const int32_t centre = (length - 1) / 2;
  double norm = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    const double x = M_PI * (static_cast<double>(i - centre) - p / 1024.0) * factor;
    double v = x == 0.0 ? 1.0 : std::sin(x) / x;
    const double w = 2.0 * x / (factor * length) + M_PI;
    // Blackman-Nuttall window, 1 at the centre tap of phase 0.
    v = v * (0.3635819 - 0.4891775 * std::cos(w) + 0.1365995 * std::cos(2.0 * w) -
             0.0106411 * std::cos(3.0 * w));
    y[i] = v;
    norm += v;
  }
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

std::atomic<FilterBank*> g_shared{nullptr};
std::atomic<size_t> g_shared_bytes{0};

const FilterBank* find(FilterBank* from, int32_t out_rate, int32_t in_rate) {
  for (FilterBank* b = from; b; b = b->next)
    if (b->out_rate == out_rate && b->in_rate == in_rate) return b;
  return nullptr;
}

}  // namespace

int32_t filter_length(int32_t out_rate, int32_t in_rate) {
  return static_cast<int32_t>(std::ceil(16.0 / filter_factor(out_rate, in_rate)));
}

FilterBank* build_bank(int32_t out_rate, int32_t in_rate) {
  const double factor = filter_factor(out_rate, in_rate);
  const int32_t length = filter_length(out_rate, in_rate);
  const int32_t stride = (length + 15) / 16 * 16;

  auto* b = static_cast<FilterBank*>(alloc_zeroed(sizeof(FilterBank)));
  int16_t* bank = b ? alloc_samples(kResamplePhases * length) : nullptr;
  int16_t* taps = bank && stride != length ? alloc_samples(kResamplePhases * stride) : bank;
  auto* y = taps ? static_cast<double*>(alloc_zeroed(sizeof(double) * length)) : nullptr;
  if (!y) {
    if (taps != bank) std::free(taps);
    std::free(bank);
    std::free(b);
    return nullptr;
  }
  for (int32_t p = 0; p < kResamplePhases; ++p) {
    int16_t* row = bank + p * length;
    build_phase(row, y, p, length, factor);
    if (taps != bank)
      std::memcpy(taps + p * stride, row, sizeof(int16_t) * static_cast<size_t>(length));
  }
  std::free(y);

  b->out_rate = out_rate;
  b->in_rate = in_rate;
  b->length = length;
  b->stride = stride;
  b->bank = bank;
  b->taps = taps;
  b->bytes = sizeof(int16_t) * kResamplePhases * (length + (taps != bank ? stride : 0));
  return b;
}

void free_bank(FilterBank* b) {
  if (!b) return;
  if (b->taps != b->bank) std::free(b->taps);
  std::free(b->bank);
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
