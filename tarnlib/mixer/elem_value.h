// Reading one value out of an element value record. The record is packed,
// so values are copied out rather than referenced. Header-only: velgor-ctl
// uses it too.
#pragma once

#include <cstdint>
#include <cstring>

#include "velgor.h"

namespace velgor::mixer {

// Value index i of a boolean, integer or enumerated control.
inline int32_t value32_at(const snd_ctl_elem_value& value, uint32_t i) {
  int32_t v;
  std::memcpy(&v, value.value.bytes + 4 * i, sizeof v);
  return v;
}

// Value index i of a 64-bit control.
inline int64_t value64_at(const snd_ctl_elem_value& value, uint32_t i) {
  int64_t v;
  std::memcpy(&v, value.value.bytes + 8 * i, sizeof v);
  return v;
}

}  // namespace velgor::mixer
