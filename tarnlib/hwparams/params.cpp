/*
 * Narrows the masks and intervals of a hardware-parameter record in place. hw_params_any opens
 * every parameter first, since a zeroed mask allows no value; hw_param_set then cuts one parameter
 * at a time, through interval_refine for intervals. Narrowing cannot be undone except by opening
 * the parameter again. The only state is the record itself, whose rmask and cmask collect the
 * parameters touched.
 */
#include "hwparams/params.h"

#include <cstring>

namespace velgor {

namespace {

constexpr uint32_t kOpenMin = SND_INTERVAL_OPENMIN;
constexpr uint32_t kOpenMax = SND_INTERVAL_OPENMAX;
constexpr uint32_t kInteger = SND_INTERVAL_INTEGER;
constexpr uint32_t kEmpty = SND_INTERVAL_EMPTY;

bool is_mask(int var) {
  return var >= SND_PCM_HW_PARAM_FIRST_MASK && var <= SND_PCM_HW_PARAM_LAST_MASK;
}
bool is_interval(int var) {
  return var >= SND_PCM_HW_PARAM_FIRST_INTERVAL && var <= SND_PCM_HW_PARAM_LAST_INTERVAL;
}

// One bit per parameter index: parameter 8 sets 0x100 in both words.
void mark(snd_pcm_hw_params* p, int var) {
  p->rmask |= 1u << var;
  p->cmask |= 1u << var;
}

// Only values 0..63 (words 0 and 1) count for emptiness and single values.
bool mask_empty(const snd_mask& m) { return m.bits[0] == 0 && m.bits[1] == 0; }
bool mask_single(const snd_mask& m) {
  return __builtin_popcount(m.bits[0]) + __builtin_popcount(m.bits[1]) == 1;
}

}  // namespace

// Bounds are narrowed first, then open ends of a whole-number interval are closed, and only then
// is emptiness judged. Setting 48000 on a fully open interval gives min = max = 48000 and returns
// 1; doing it again returns 0. On failure the narrowed bounds stay in `i`; nothing is restored.
int32_t interval_refine(snd_interval* i, const snd_interval* v) {
  int32_t changed = 0;
  if (i->min < v->min) {
    i->min = v->min;
    // The bound brings its own openness along; the old flag described the bound just replaced.
    i->flags = (i->flags & ~kOpenMin) | (v->flags & kOpenMin);
    changed = 1;
  } else if (i->min == v->min && !(i->flags & kOpenMin) && (v->flags & kOpenMin)) {
    // At equal bounds the open one is narrower, as it leaves out the end point.
    i->flags |= kOpenMin;
    changed = 1;
  }
  if (i->max > v->max) {
    i->max = v->max;
    i->flags = (i->flags & ~kOpenMax) | (v->flags & kOpenMax);
    changed = 1;
  } else if (i->max == v->max && !(i->flags & kOpenMax) && (v->flags & kOpenMax)) {
    i->flags |= kOpenMax;
    changed = 1;
  }
  if (!(i->flags & kInteger) && (v->flags & kInteger)) {
    i->flags |= kInteger;
    changed = 1;
  }
  // Whole numbers strictly between 4 and 8 become the closed range 5 to 7. Strictly between 4 and
  // 5 becomes min 5, max 4, which the test below finds empty.
  if (i->flags & kInteger) {
    if (i->flags & kOpenMin) {
      i->min += 1u;
      i->flags &= ~kOpenMin;
    }
    if (i->flags & kOpenMax) {
      i->max -= 1u;
      i->flags &= ~kOpenMax;
    }
  } else if (!(i->flags & (kOpenMin | kOpenMax)) && i->min == i->max) {
    // A closed single point is a whole number; not a change of the set.
    i->flags |= kInteger;
  }
  if (i->min > i->max || (i->min == i->max && (i->flags & (kOpenMin | kOpenMax)))) {
    i->flags |= kEmpty;
    return VELGOR_EINVAL;
  }
  return changed;
}

int32_t interval_refine_set(snd_interval* i, uint32_t value) {
  const snd_interval v{value, value, kInteger};
  return interval_refine(i, &v);
}

// For a mask only words 0 and 1 are filled; higher words keep what they held, which after
// hw_params_any is zero. Setting value 70 then finds no bit in word 2 and fails.
void hw_param_any(snd_pcm_hw_params* p, int var) {
  if (is_mask(var)) {
    snd_mask& m = p->masks[var - SND_PCM_HW_PARAM_FIRST_MASK];
    m.bits[0] = 0xFFFFFFFFu;
    m.bits[1] = 0xFFFFFFFFu;
  } else if (is_interval(var)) {
    snd_interval& i = p->intervals[var - SND_PCM_HW_PARAM_FIRST_INTERVAL];
    i.min = 0;
    i.max = 0xFFFFFFFFu;
    i.flags &= ~(kOpenMin | kOpenMax | kInteger | kEmpty);
  } else {
    return;
  }
  mark(p, var);
}

void hw_params_any(snd_pcm_hw_params* p) {
  std::memset(p, 0, sizeof *p);
  for (int var = SND_PCM_HW_PARAM_FIRST_MASK; var <= SND_PCM_HW_PARAM_LAST_MASK; ++var)
    hw_param_any(p, var);
  for (int var = SND_PCM_HW_PARAM_FIRST_INTERVAL; var <= SND_PCM_HW_PARAM_LAST_INTERVAL; ++var)
    hw_param_any(p, var);
  p->info = 0xFFFFFFFFu;
}

int32_t hw_param_set(snd_pcm_hw_params* p, int var, uint32_t value, int dir) {
  int32_t result;
  if (is_mask(var)) {
    snd_mask& m = p->masks[var - SND_PCM_HW_PARAM_FIRST_MASK];
    // Computed wide so that 0xFFFFFFFF + 1 cannot wrap round to bit 0.
    const uint64_t target = dir > 0 ? uint64_t{value} + 1 : dir < 0 ? uint64_t{value} - 1 : value;
    // Must be read before the mask is cleared: it tells a value that was already the only choice
    // (0) from a real narrowing (1).
    const bool was_single = mask_single(m);
    if ((dir < 0 && value == 0) || target >= kMaskBits) {
      std::memset(&m, 0, sizeof m);
      result = VELGOR_EINVAL;
    } else {
      const uint32_t word = static_cast<uint32_t>(target) / 32u;
      const uint32_t bit = 1u << (target % 32u);
      // Value 35 is bit 3 of word 1. The bit is saved before the wipe and put back only if it was
      // set, so a value already excluded leaves the mask empty.
      const uint32_t kept = m.bits[word] & bit;
      std::memset(&m, 0, sizeof m);
      m.bits[word] = kept;
      result = mask_empty(m) ? VELGOR_EINVAL : was_single ? 0 : 1;
    }
  } else if (is_interval(var)) {
    snd_interval* i = hw_param_interval(p, var);
    // Nothing lies below 0, and value - 1 would wrap to 0xFFFFFFFF. The bounds stay as they were;
    // only the empty flag is set.
    if (dir < 0 && value == 0) {
      i->flags |= kEmpty;
      result = VELGOR_EINVAL;
    } else if (dir == 0) {
      result = interval_refine_set(i, value);
    } else if (dir < 0) {
      // Below 48000 means the open range 47999 to 48000, which holds no whole number, so an
      // interval already flagged integer ends up empty.
      const snd_interval v{value - 1u, value, kOpenMin | kOpenMax};
      result = interval_refine(i, &v);
    } else {
      const snd_interval v{value, value + 1u, kOpenMin | kOpenMax};
      result = interval_refine(i, &v);
    }
  } else {
    return VELGOR_EINVAL;
  }
  // Failures are marked too, since they have altered the parameter.
  if (result != 0) mark(p, var);
  return result;
}

// Points into the record itself; changes made through it are not marked in rmask or cmask.
snd_interval* hw_param_interval(snd_pcm_hw_params* p, int var) {
  return &p->intervals[var - SND_PCM_HW_PARAM_FIRST_INTERVAL];
}

const snd_interval* hw_param_interval(const snd_pcm_hw_params* p, int var) {
  return &p->intervals[var - SND_PCM_HW_PARAM_FIRST_INTERVAL];
}

}  // namespace velgor
