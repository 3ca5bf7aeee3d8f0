// Lookups in a card's cached control list. They cost no driver request.
#pragma once

#include <cstdint>

#include "channel/wire.h"
#include "velgor.h"

namespace velgor::mixer {

// Numeric identifiers are never 0, and the control key has 16 bits for one:
// an identifier of 65536 or more would name another card's control.
constexpr bool id_in_range(int32_t id) {
  return id > 0 && static_cast<uint32_t>(id) <= wire::kMaxControlId;
}

constexpr uint32_t control_key(int32_t card, int32_t id) {
  return wire::control_key(static_cast<uint32_t>(card), static_cast<uint32_t>(id));
}

// The list entry of a valid card with this identifier, or nullptr.
const snd_ctl_elem_id* find_control(int32_t card, int32_t id);

}  // namespace velgor::mixer
