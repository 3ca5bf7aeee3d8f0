// The card-file loader: any text either gives a card or a CardError naming
// the file; nothing else may escape, and nothing may overflow.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const velgor::driver::Card card = velgor::driver::parse_card_json(text, "fuzz.json");
    // What the loader accepted must hold together.
    for (const auto& c : card.controls) {
      if (c.min > c.max) __builtin_trap();
      for (const int64_t v : c.value) {
        if (v < c.min || v > c.max) __builtin_trap();
      }
    }
  } catch (const velgor::driver::CardError&) {
  }
  return 0;
}
