// The chip family of a card from its chip driver's name. Shared by the
// library and velgor-ctl, which shows it.
#pragma once

#include <cstdint>

namespace velgor {

// Family numbers as the family table gives them.
enum ChipFamily : int32_t {
  kFamilyOther = 0,
  kFamilyEmu10k1 = 1,
  kFamilyAudigy = 2,
  kFamilyAudigy2 = 3,
  kFamilyCmi8738 = 4,
  kFamilyCmi8338 = 5,
  kFamilyCmiPci = 6,
  kFamilyYmf724 = 7,
  kFamilyYmf754 = 12,
};

// The families whose multichannel streams all open on the caller's instance
// and are routed by per-stream sends.
constexpr bool is_emu_family(int32_t f) { return f >= kFamilyEmu10k1 && f <= kFamilyAudigy2; }
// The families that find their rear instance by name.
constexpr bool is_ymf_family(int32_t f) { return f >= kFamilyYmf724 && f <= kFamilyYmf754; }
// The families whose opens switch four-channel mode on.
constexpr bool is_cmi_family(int32_t f) { return f == kFamilyCmi8738 || f == kFamilyCmiPci; }

// 0 when the name is not in the family table. `driver` is the card
// information's 16-byte field, zero-terminated unless it fills them all.
int32_t chip_family_of(const char (&driver)[16]);

}  // namespace velgor
