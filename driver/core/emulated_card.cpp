/*
 * Stores a new value in one control of an emulated card and returns 1 if that changed it, 0 if the
 * same elements were there already.
 */
#include <algorithm>

#include "core/card_model.h"

namespace velgor::driver {

int32_t EmulatedCard::write(size_t i, const std::vector<int64_t>& values, const std::vector<uint8_t>& bytes) {
  Control& c = card_.controls[i];
  const bool is_bytes = c.type == ControlType::Bytes || c.type == ControlType::Iec958;
  if (is_bytes) {
    // A shorter input leaves the control's remaining bytes as they were; an empty one counts as no
    // change.
    const size_t n = std::min(bytes.size(), c.bytes.size());
    if (std::equal(bytes.begin(), bytes.begin() + ptrdiff_t(n), c.bytes.begin())) return 0;
    std::copy_n(bytes.begin(), n, c.bytes.begin());
    return 1;
  }
  const size_t n = std::min(values.size(), c.value.size());
  if (std::equal(values.begin(), values.begin() + ptrdiff_t(n), c.value.begin())) return 0;
  std::copy_n(values.begin(), n, c.value.begin());
  return 1;
}

}  // namespace velgor::driver
