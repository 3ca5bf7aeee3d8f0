/*
 * Narrows a set of PCM hardware parameters to what a stream's caps allow, and can pick a single
 * configuration from what is left. load() turns the ALSA structure into closed bounds, settle()
 * applies the caps and the relations between parameters until nothing moves, and store() writes
 * the result back. hw_refine() ends there, while hw_choose() also fixes parameters one after
 * another and settles again after each, so that later choices fit earlier ones. A space that turns
 * out empty gives VELGOR_EINVAL before anything is stored.
 */
#include "core/hwrefine.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/wav.h"

namespace velgor::driver {
namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
// The highest value a bound can have. kTop + 1 still fits in 64 bits and, used as a lower bound,
// marks an interval as empty.
constexpr u64 kTop = 0xFFFFFFFFu;

// One interval parameter as closed bounds. Integer parameters round their
// bounds inwards, the time parameters (not whole numbers in general)
// outwards, so that rounding never refuses a real configuration.
struct Iv {
  u64 lo = 0;
  u64 hi = kTop;
  bool integer = true;
  bool empty() const { return lo > hi; }
};

// The order must match ALSA's interval parameters: a Var indexes `p.intervals` and, with kFirst
// added, gives its bit in `cmask`.
enum Var { SB, FB, CH, RATE, PT, PS, PB, PE, BT, BS, BB, TT, kVars };
constexpr int kFirst = SND_PCM_HW_PARAM_FIRST_INTERVAL;

u128 ceil_div(u128 a, u128 b) { return (a + b - 1) / b; }

struct Space {
  std::array<Iv, kVars> iv;
  uint64_t access = 0;   // mask 0, values 0..63
  uint64_t formats = 0;  // mask 2, values 0..63
  bool changed = false;

  // t within [lo_num / lo_den, hi_num / hi_den]; hi_den 0: no upper bound.
  void narrow(Iv& t, u128 lo_num, u128 lo_den, u128 hi_num, u128 hi_den) {
    // For 1000 / 3 as both bounds, an integer parameter gets 334 to 333, which is empty, and a
    // time parameter gets 333 to 334. A zero divisor sets no bound.
    u128 lo = lo_den == 0 ? 0 : (t.integer ? ceil_div(lo_num, lo_den) : lo_num / lo_den);
    u128 hi = hi_den == 0 ? kTop : (t.integer ? hi_num / hi_den : ceil_div(hi_num, hi_den));
    if (hi > kTop) hi = kTop;
    if (lo > kTop) lo = kTop + 1;  // beyond anything: empty
    // Bounds only ever move inwards, and `changed` is set only when one did; settle() relies on
    // both to come to an end.
    if (u64(lo) > t.lo) {
      t.lo = u64(lo);
      changed = true;
    }
    if (u64(hi) < t.hi) {
      t.hi = u64(hi);
      changed = true;
    }
  }
  void clamp(Iv& t, u64 lo, u64 hi) { narrow(t, lo, 1, hi, 1); }

  // t = a x b x kn / (c x kd)
  void rule(Var t, Var a, int b, int c, u64 kn, u64 kd) {
    const Iv one{1, 1, true};
    const Iv& A = iv[a];
    const Iv& B = b < 0 ? one : iv[size_t(b)];
    const Iv& C = c < 0 ? one : iv[size_t(c)];
    // The smallest result comes from the smallest factors and the largest divisor, the largest
    // from the reverse. With PB 4096 to 8192, FB 32 and kn 8, PS becomes 1024 to 2048. A lower
    // bound can be kTop + 1 in mid-round, and two of those multiplied no longer fit in 64 bits.
    const u128 lo_num = u128(A.lo) * B.lo * kn;
    const u128 hi_num = u128(A.hi) * B.hi * kn;
    const u128 lo_den = u128(C.hi) * kd;
    const u128 hi_den = u128(C.lo) * kd;
    narrow(iv[t], lo_num, lo_den, hi_num, hi_den);
  }

  void rates(const StreamCaps& caps) {
    Iv& r = iv[RATE];
    clamp(r, caps.rate_min, caps.rate_max);
    // An empty list means that any rate within the limits will do.
    if (caps.rates.empty() || r.empty()) return;
    // Snap both ends to listed rates.
    u64 lo = kTop + 1, hi = 0;
    // With 44100, 48000 and 96000 listed, a range of 45000 to 90000 shrinks to 48000 alone. If no
    // listed rate lies inside, `lo` and `hi` keep their starting values and the clamp empties the
    // interval. Rates between the two ends may still be unlisted, but hw_choose() takes the lower
    // end.
    for (uint32_t x : caps.rates) {
      if (x >= r.lo && x <= r.hi) {
        lo = std::min<u64>(lo, x);
        hi = std::max<u64>(hi, x);
      }
    }
    clamp(r, lo, hi);
  }

  // The format mask and the sample width narrow each other: formats whose width is out of range
  // drop out, then the range shrinks to the widths that remain.
  void format_bits() {
    u64 lo = kTop + 1, hi = 0;
    uint64_t keep = 0;
    for (uint32_t f = 0; f < 64; ++f) {
      if (!(formats >> f & 1)) continue;
      const u64 bits = format_physical_bits(f);
      if (bits == 0 || bits < iv[SB].lo || bits > iv[SB].hi) continue;
      keep |= uint64_t{1} << f;
      lo = std::min(lo, bits);
      hi = std::max(hi, bits);
    }
    if (keep != formats) {
      formats = keep;
      changed = true;
    }
    clamp(iv[SB], lo, hi);
  }

  bool any_empty() const {
    if (access == 0 || formats == 0) return true;
    return std::any_of(iv.begin(), iv.end(), [](const Iv& i) { return i.empty(); });
  }

  // Intersects with the caps and applies the rules until a fixed point.
  bool settle(const StreamCaps& caps) {
    access &= uint64_t{1} << SND_PCM_ACCESS_RW_INTERLEAVED;
    formats &= caps.formats;
    clamp(iv[CH], caps.min_channels, caps.max_channels);
    clamp(iv[PB], caps.period_bytes_min, caps.period_bytes_max);
    clamp(iv[PE], caps.periods_min, caps.periods_max);
    clamp(iv[BB], 1, caps.buffer_bytes_max);
    // The rules feed each other in circles, so one pass is not enough; the round limit keeps
    // slowly creeping bounds from holding up the caller.
    for (int round = 0; round < 64; ++round) {
      changed = false;
      rates(caps);
      format_bits();
      rule(FB, SB, CH, -1, 1, 1);
      rule(SB, FB, -1, CH, 1, 1);
      rule(CH, FB, -1, SB, 1, 1);
      rule(PS, PB, -1, FB, 8, 1);
      rule(PB, PS, FB, -1, 1, 8);
      rule(BS, BB, -1, FB, 8, 1);
      rule(BB, BS, FB, -1, 1, 8);
      rule(BS, PS, PE, -1, 1, 1);
      rule(PS, BS, -1, PE, 1, 1);
      rule(PE, BS, -1, PS, 1, 1);
      rule(PT, PS, -1, RATE, 1'000'000, 1);
      rule(PS, PT, RATE, -1, 1, 1'000'000);
      rule(BT, BS, -1, RATE, 1'000'000, 1);
      rule(BS, BT, RATE, -1, 1, 1'000'000);
      rule(RATE, PS, -1, PT, 1'000'000, 1);
      rule(RATE, BS, -1, BT, 1'000'000, 1);
      if (any_empty()) return false;
      if (!changed) return true;
    }
    return !any_empty();
  }
};

uint64_t read_mask(const snd_mask& m) { return uint64_t{m.bits[0]} | uint64_t{m.bits[1]} << 32; }

Space load(const snd_pcm_hw_params& p) {
  Space s;
  s.access = read_mask(p.masks[SND_PCM_HW_PARAM_ACCESS]);
  s.formats = read_mask(p.masks[SND_PCM_HW_PARAM_FORMAT]);
  for (int v = 0; v < kVars; ++v) {
    const snd_interval& in = p.intervals[v];
    Iv& out = s.iv[size_t(v)];
    out.integer = !(v == PT || v == BT || v == TT);
    out.lo = in.min;
    out.hi = in.max;
    if (in.flags & SND_INTERVAL_EMPTY) out.lo = kTop + 1;
    if (out.integer) {
      // An open bound excludes its own value, so for integers it moves one step in: an open 2 to 8
      // becomes 3 to 7. An open maximum of 0 leaves nothing. Time parameters keep the bound
      // itself, which is the wider reading.
      if (in.flags & SND_INTERVAL_OPENMIN) ++out.lo;
      if ((in.flags & SND_INTERVAL_OPENMAX) && out.hi > 0) --out.hi;
      else if (in.flags & SND_INTERVAL_OPENMAX) out.lo = kTop + 1;
    }
  }
  return s;
}

void store(const Space& s, snd_pcm_hw_params& p) {
  // Kept to find out below which parameters differ, for `cmask`.
  const snd_pcm_hw_params before = p;
  const auto put_mask = [](snd_mask& m, uint64_t v) {
    std::memset(&m, 0, sizeof m);
    m.bits[0] = uint32_t(v);
    m.bits[1] = uint32_t(v >> 32);
  };
  put_mask(p.masks[SND_PCM_HW_PARAM_ACCESS], s.access);
  put_mask(p.masks[SND_PCM_HW_PARAM_FORMAT], s.formats);
  for (int v = 0; v < kVars; ++v) {
    snd_interval& out = p.intervals[v];
    const Iv& in = s.iv[size_t(v)];
    out.min = uint32_t(in.lo);
    out.max = uint32_t(in.hi);
    // A time parameter narrowed to one value counts as an integer too.
    out.flags = in.integer || in.lo == in.hi ? SND_INTERVAL_INTEGER : 0;
  }
  // cmask: what this refinement changed.
  p.cmask = 0;
  for (int k = 0; k <= SND_PCM_HW_PARAM_LAST_MASK; ++k) {
    if (std::memcmp(&before.masks[k], &p.masks[k], sizeof p.masks[k]) != 0) p.cmask |= 1u << k;
  }
  for (int v = 0; v < kVars; ++v) {
    if (std::memcmp(&before.intervals[v], &p.intervals[v], sizeof p.intervals[v]) != 0) {
      p.cmask |= 1u << (v + kFirst);
    }
  }
  p.rmask = 0;
  p.info = 0x100;  // interleaved
  // Clearing the lowest set bit leaves zero only if a single format remains.
  const bool one_format = s.formats && !(s.formats & (s.formats - 1));
  p.msbits = one_format ? uint32_t(s.iv[SB].lo) : 0;
  if (s.iv[RATE].lo == s.iv[RATE].hi) {
    p.rate_num = uint32_t(s.iv[RATE].lo);
    p.rate_den = 1;
  } else {
    p.rate_num = p.rate_den = 0;
  }
  p.fifo_size = 0;
}

// Undefined for 0; callers settle first, which refuses empty masks.
int lowest_bit(uint64_t v) { return __builtin_ctzll(v); }

}  // namespace

int32_t hw_refine(snd_pcm_hw_params& p, const StreamCaps& caps) {
  Space s = load(p);
  if (s.any_empty() || !s.settle(caps)) return VELGOR_EINVAL;
  store(s, p);
  return 0;
}

int32_t hw_choose(snd_pcm_hw_params& p, const StreamCaps& caps, HwSetup& setup) {
  Space s = load(p);
  if (s.any_empty() || !s.settle(caps)) return VELGOR_EINVAL;
  // Fixes one parameter at an end of its range and lets the rules carry that to the others.
  const auto pin = [&](Var v, bool high) {
    Iv& i = s.iv[v];
    if (high) i.lo = i.hi;
    else i.hi = i.lo;
    return s.settle(caps);
  };
  s.access = uint64_t{1} << lowest_bit(s.access);
  s.formats = uint64_t{1} << lowest_bit(s.formats);
  if (!s.settle(caps)) return VELGOR_EINVAL;
  // The order sets the priority: fewest channels, then lowest rate, shortest period and fewest
  // periods. With periods of 1024 frames and 2 of them, the rules already leave 2048 for the
  // buffer.
  if (!pin(CH, false) || !pin(RATE, false) || !pin(PS, false) || !pin(PE, false) ||
      !pin(BS, true)) {
    return VELGOR_EINVAL;
  }
  store(s, p);
  setup.format = uint32_t(lowest_bit(s.formats));
  setup.channels = uint32_t(s.iv[CH].lo);
  setup.rate = uint32_t(s.iv[RATE].lo);
  setup.period_frames = uint32_t(s.iv[PS].lo);
  setup.periods = uint32_t(s.iv[PE].lo);
  setup.buffer_frames = uint32_t(s.iv[BS].lo);
  setup.sample_bits = uint32_t(s.iv[SB].lo);
  // Formats whose samples are no whole number of bytes cannot be moved by frames.
  if (setup.sample_bits % 8 != 0 || setup.buffer_frames == 0) return VELGOR_EINVAL;
  return 0;
}

}  // namespace velgor::driver
