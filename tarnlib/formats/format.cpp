#include "formats/format.h"

namespace velgor {

namespace {
using R = FormatRule;
}

const FormatRule format_rules[kFormatCodeCount] = {
    R::Bytes1,  R::Bytes1,  // 0 S8, 1 U8
    R::Bytes2,  R::Bytes2,  R::Bytes2,  R::Bytes2,  // 2..5 16-bit
    R::Bytes4,  R::Bytes4,  R::Bytes4,  R::Bytes4,  // 6..9 24-bit in 4 bytes
    R::Bytes4,  R::Bytes4,  R::Bytes4,  R::Bytes4,  // 10..13 32-bit
    R::Bytes4,  R::Bytes4,                          // 14, 15 float
    R::Bytes8,  R::Bytes8,                          // 16, 17 double
    R::Bytes4,  R::Bytes4,                          // 18, 19 IEC 958 subframes
    R::Bytes1,  R::Bytes1,                          // 20 mu-law, 21 A-law
    R::HalfByte,                                   // 22 IMA ADPCM
    R::Unsupported, R::Unsupported, R::Unsupported, R::Unsupported, R::Unsupported,
    R::Unsupported, R::Unsupported, R::Unsupported, R::Unsupported,  // 23..31
    R::Bytes3,  R::Bytes3,  R::Bytes3,  R::Bytes3,  // 32..35 24-bit in 3 bytes
    R::Bytes3,  R::Bytes3,  R::Bytes3,  R::Bytes3,  // 36..39 20-bit in 3 bytes
    R::Bytes3,  R::Bytes3,  R::Bytes3,  R::Bytes3,  // 40..43 18-bit in 3 bytes
};

static_assert(sizeof(format_rules) / sizeof(format_rules[0]) == kFormatCodeCount);

}  // namespace velgor

// The products wrap modulo 2^32 on purpose: callers pass small counts, and the
// result is the driver's business to reject.
extern "C" VELGOR_API int32_t velgor_pcm_format_size(uint32_t format, uint32_t samples) {
  using velgor::FormatRule;
  if (format >= velgor::kFormatCodeCount) return VELGOR_EINVAL;
  uint32_t bytes = 0;
  switch (velgor::format_rules[format]) {
    case FormatRule::Unsupported: return VELGOR_EINVAL;
    case FormatRule::Bytes1: bytes = samples; break;
    case FormatRule::Bytes2: bytes = samples * 2u; break;
    case FormatRule::Bytes3: bytes = samples * 3u; break;
    case FormatRule::Bytes4: bytes = samples * 4u; break;
    case FormatRule::Bytes8: bytes = samples * 8u; break;
    case FormatRule::HalfByte:
      if (samples & 1u) return VELGOR_EINVAL;
      bytes = samples >> 1;
      break;
  }
  return static_cast<int32_t>(bytes);
}
