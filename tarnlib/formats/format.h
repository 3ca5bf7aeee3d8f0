// Sample format codes: the byte size of a run of samples in each format.
#pragma once

#include <cstdint>

#include "velgor.h"

namespace velgor {

// How many bytes n samples of a format take. Every supported code falls in
// one of these classes; the library keeps no other per-format property.
enum class format_rule : uint8_t {
  unsupported,
  bytes1,     // n
  bytes2,     // 2n
  bytes3,     // 3n (24-, 20- and 18-bit in three bytes)
  bytes4,     // 4n
  bytes8,     // 8n
  half_byte,  // n / 2, even n only (4-bit ADPCM)
};

inline constexpr uint32_t format_code_count = 44;

// Indexed by the format code 0..43; codes above 43 are unsupported.
extern const format_rule format_rules[format_code_count];

}  // namespace velgor
