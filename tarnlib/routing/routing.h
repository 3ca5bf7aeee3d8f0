// Chip-specific mixer set-up after a stream open, so that the front, rear and
// center/LFE driver streams come out where a multichannel layout needs them.
// Every setting is one velgor_mixer_put_value_by_name call.
#pragma once

#include <cstdint>

namespace velgor {

// 0, or the first negative result of a setting (the settings made so far stay).
int32_t emu10k1_routing(int32_t card, int32_t channels);
int32_t audigy_routing(int32_t card, int32_t channels);

// Fixed lists whose results are not looked at.
void cmi_setup(int32_t card);
void ymf_setup(int32_t card);

}  // namespace velgor
