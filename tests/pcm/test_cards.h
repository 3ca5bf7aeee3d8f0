// Small cards of the chip families for the PCM tests, served by the real
// driver core.
#pragma once

#include <string>
#include <vector>

#include "core/config.h"

namespace velgor::testing {

// Controls the routing of each chip family expects. Send volumes start at 100
// of 255; `master` is the "Master Playback Volume" of both channels (31 of 31
// passes samples on unchanged).
std::vector<driver::Control> emu_controls(uint32_t sends, int64_t master = 31);  // 12: EMU10K1, 24: Audigy
std::vector<driver::Control> ymf_controls();
std::vector<driver::Control> cmi_controls();

// One PCM instance with the given playback channels, any rate 8000..48000
// (or only `fixed_rate`), buffer_bytes_max 65536, periods up to 1024.
driver::PcmInstance instance(std::string name, uint32_t playback_channels,
                             uint32_t fixed_rate = 0);
// A card of `driver_name` (which picks the chip family). Without controls it
// gets a master volume at its maximum: the library refuses a card without
// controls, and the card then passes samples on unchanged.
driver::Card card_of(std::string driver_name, std::vector<driver::Control> controls,
                     std::vector<driver::PcmInstance> pcms);
driver::Config config_with(driver::Card card, driver::ClockMode clock = driver::ClockMode::Free);

}  // namespace velgor::testing
