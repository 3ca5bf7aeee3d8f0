// What the tools learn of a card before and after using it: whether the
// library serves it, and whether the driver has lost it.
#pragma once

#include <cstdint>
#include <string>

namespace velgor::tools {

// What the library's start-up said, as the end of a sentence: "the library
// started, but ...".
std::string startup_text();

// Why `card` cannot be used, as a whole sentence; "" when it can. When the
// library started without a card count, its start-up reason says why.
std::string card_unusable(int32_t card);

// Whether the driver has lost the card (its sound server ended, or it was
// unplugged). The library's reads leave a lost card's records as they were,
// so the tools ask the driver: a mixer wait that does not wait answers
// VELGOR_ENODEV for a lost card.
bool card_gone(int32_t card);

// Why velgor_get_pcm_instances gave `code`, a negative result.
std::string uncounted_text(int32_t card, int32_t code);

// "card N is gone (...)", for a card_gone() card.
std::string gone_text(int32_t card);

}  // namespace velgor::tools
