// Sample format codes: the byte size of a run of samples in each format.
#pragma once

#include <cstdint>

#include "velgor.h"

namespace velgor {

// How many bytes n samples of a format take. Every supported code falls in
// one of these classes; the library keeps no other per-format property.
enum class FormatRule : uint8_t {
  Unsupported,
  Bytes1,     // n
  Bytes2,     // 2n
  Bytes3,     // 3n (24-, 20- and 18-bit in three bytes)
  Bytes4,     // 4n
  Bytes8,     // 8n
  HalfByte,   // n / 2, even n only (4-bit ADPCM)
};

inline constexpr uint32_t kFormatCodeCount = 44;

// Indexed by the format code 0..43; codes above 43 are unsupported.
extern const FormatRule format_rules[kFormatCodeCount];

}  // namespace velgor
