// The chip family of a card from its chip driver's name. Shared by the
// library and velgor-ctl, which shows it.
#pragma once

#include <cstdint>

#include "velgor.h"

namespace velgor {

// The families whose multichannel streams all open on the caller's instance
// and are routed by per-stream sends.
constexpr bool is_emu_family(int32_t f) {
  return f >= VELGOR_FAMILY_EMU10K1 && f <= VELGOR_FAMILY_AUDIGY2;
}
// The families that find their rear instance by name.
constexpr bool is_ymf_family(int32_t f) {
  return f >= VELGOR_FAMILY_YMF724 && f <= VELGOR_FAMILY_YMF754;
}
// The families whose opens switch four-channel mode on.
constexpr bool is_cmi_family(int32_t f) {
  return f == VELGOR_FAMILY_CMI8738 || f == VELGOR_FAMILY_CMIPCI;
}

// VELGOR_FAMILY_OTHER when the name is not in the family table. `driver` is
// the card information's 16-byte field, zero-terminated unless it fills them all.
int32_t chip_family_of(const char (&driver)[16]);

}  // namespace velgor
