// The card table as the rest of the library reads it. It is filled by
// cards::startup() before any exported function runs and only read afterwards,
// so none of these take a lock.
#pragma once

#include <cstdint>

#include "cards/family.h"
#include "velgor.h"

namespace velgor {

// 0 <= card < the card count found at start-up (never more than MAX_CARDS).
bool card_valid(int32_t card);

// Fills `caps` with the card's PCM instance records, at most `capacity` of
// them (the array's size), in one request: 0, or a negative code.
int32_t read_pcm_caps(int32_t card, pcm_instance_caps* caps, int32_t capacity);

// Forgets what velgor_get_pcm_instances told the caller (a new start-up).
void forget_instance_counts();

// The chip family of a card (0 when its driver name is not in the family
// table), or the negative result of velgor_get_card_info.
int32_t card_chip_family(int32_t card);

// False when the start-up refused the library (or has not run): every
// exported function then fails.
bool library_started();

// The cached control list of a valid card, or nullptr; its entry count.
const snd_ctl_elem_id* card_controls(int32_t card);
int32_t card_control_count(int32_t card);

}  // namespace velgor
