#include "formats/format.h"

namespace velgor {

namespace {
using R = format_rule;
}

const format_rule format_rules[format_code_count] = {
    R::bytes1,  R::bytes1,  // 0 S8, 1 U8
    R::bytes2,  R::bytes2,  R::bytes2,  R::bytes2,  // 2..5 16-bit
    R::bytes4,  R::bytes4,  R::bytes4,  R::bytes4,  // 6..9 24-bit in 4 bytes
    R::bytes4,  R::bytes4,  R::bytes4,  R::bytes4,  // 10..13 32-bit
    R::bytes4,  R::bytes4,                          // 14, 15 float
    R::bytes8,  R::bytes8,                          // 16, 17 double
    R::bytes4,  R::bytes4,                          // 18, 19 IEC 958 subframes
    R::bytes1,  R::bytes1,                          // 20 mu-law, 21 A-law
    R::half_byte,                                   // 22 IMA ADPCM
    R::unsupported, R::unsupported, R::unsupported, R::unsupported, R::unsupported,
    R::unsupported, R::unsupported, R::unsupported, R::unsupported,  // 23..31
    R::bytes3,  R::bytes3,  R::bytes3,  R::bytes3,  // 32..35 24-bit in 3 bytes
    R::bytes3,  R::bytes3,  R::bytes3,  R::bytes3,  // 36..39 20-bit in 3 bytes
    R::bytes3,  R::bytes3,  R::bytes3,  R::bytes3,  // 40..43 18-bit in 3 bytes
};

static_assert(sizeof(format_rules) / sizeof(format_rules[0]) == format_code_count);

}  // namespace velgor

// The products wrap modulo 2^32 on purpose: callers pass small counts, and the
// result is the driver's business to reject.
extern "C" VELGOR_API int32_t velgor_pcm_format_size(uint32_t format, uint32_t samples) {
  using velgor::format_rule;
  if (format >= velgor::format_code_count) return VELGOR_EINVAL;
  uint32_t bytes = 0;
  switch (velgor::format_rules[format]) {
    case format_rule::unsupported: return VELGOR_EINVAL;
    case format_rule::bytes1: bytes = samples; break;
    case format_rule::bytes2: bytes = samples * 2u; break;
    case format_rule::bytes3: bytes = samples * 3u; break;
    case format_rule::bytes4: bytes = samples * 4u; break;
    case format_rule::bytes8: bytes = samples * 8u; break;
    case format_rule::half_byte:
      if (samples & 1u) return VELGOR_EINVAL;
      bytes = samples >> 1;
      break;
  }
  return static_cast<int32_t>(bytes);
}
