// The chip family of a card from its chip driver's name. Shared by the
// library and velgor-ctl, which shows it.
#pragma once

#include <cstdint>

namespace velgor {

// 0 when the name is not in the family table. `driver` is the card
// information's 16-byte field, zero-terminated unless it fills them all.
int32_t chip_family_of(const char (&driver)[16]);

}  // namespace velgor
