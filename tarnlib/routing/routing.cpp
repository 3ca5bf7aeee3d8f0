/*
 * Writes fixed tables and values into a card's mixer by control name. The two routing functions
 * first write the front tables to control indexes 0 to 2, then overwrite index 1 for more than
 * three channels and index 2 for exactly six. That order matters: the front pass would wipe out
 * the later tables if it came last. Both work through one Settings object, which stops at the
 * first failing call and keeps its result, while the two set-up functions call the mixer directly
 * and carry on whatever it returns.
 */
#include "routing/routing.h"

#include <array>

#include "velgor.h"

namespace velgor {
namespace {

constexpr const char* kSendVolume = "EMU10K1 PCM Send Volume";
constexpr const char* kSendRouting = "EMU10K1 PCM Send Routing";

// EMU10K1: three groups of four sends per stream.
using Emu = std::array<int32_t, 12>;
// A volume and a routing entry at the same index describe one send. Here the first group opens two
// sends, to 0 and 1, the second only index 4, routed to 0, and the third only index 9, routed to
// 1.
constexpr Emu kEmuFrontVolume = {255, 255, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0};
constexpr Emu kEmuFrontRouting = {0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3};
constexpr Emu kEmuRearVolume = {0, 0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255};
constexpr Emu kEmuRearRouting = {0, 0, 0, 0, 0, 0, 2, 3, 0, 0, 2, 3};
constexpr Emu kEmuCenterVolume = {0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0};
constexpr Emu kEmuCenterRouting = {0, 0, 0, 0, 6, 7, 0, 0, 6, 7, 0, 0};

// Audigy: three groups of eight sends per stream.
using Audigy = std::array<int32_t, 24>;
// An index is group * 8 + send, so 17 is send 1 of group 2. Entries not listed stay 0. The tables
// are constexpr, so an index past 23 fails to compile.
constexpr Audigy audigy_table(std::initializer_list<std::pair<int, int32_t>> entries) {
  Audigy t{};
  for (const auto& [index, value] : entries) t[static_cast<size_t>(index)] = value;
  return t;
}
constexpr Audigy kAudigyFrontVolume = audigy_table({{0, 255}, {1, 255}, {8, 255}, {17, 255}});
constexpr Audigy kAudigyFrontRouting =
    audigy_table({{0, 8}, {8, 8}, {16, 8}, {1, 9}, {9, 9}, {17, 9}});
constexpr Audigy kAudigyRearVolume = audigy_table({{2, 255}, {3, 255}, {10, 255}, {19, 255}});
// The volumes equal the front ones; only the routing, 6 and 7 instead of 8 and 9, sets this stream
// apart.
constexpr Audigy kAudigyCenterVolume = audigy_table({{0, 255}, {1, 255}, {8, 255}, {17, 255}});
constexpr Audigy kAudigyCenterRouting =
    audigy_table({{0, 6}, {8, 6}, {16, 6}, {1, 7}, {9, 7}, {17, 7}});

// Runs settings until one fails; remembers the first failure.
class Settings {
 public:
  explicit Settings(int32_t card) : card_(card) {}
  // Once a call has failed, later ones return false without touching the mixer, so result_ keeps
  // the first negative value.
  bool put(const char* name, int32_t value, int32_t value_index = 0, int32_t control_index = 0) {
    if (result_ < 0) return false;
    result_ = velgor_mixer_put_value_by_name(card_, name, value, value_index, control_index);
    return result_ >= 0;
  }
  template <size_t N>
  bool table(const char* name, const std::array<int32_t, N>& values, int32_t control_index) {
    for (size_t j = 0; j < N; ++j) {
      if (!put(name, values[j], static_cast<int32_t>(j), control_index)) return false;
    }
    return true;
  }
  // Volume and routing interleaved, value by value.
  template <size_t N>
  bool pair(const std::array<int32_t, N>& volume, const std::array<int32_t, N>& routing,
            int32_t control_index) {
    for (size_t j = 0; j < N; ++j) {
      const auto k = static_cast<int32_t>(j);
      if (!put(kSendVolume, volume[j], k, control_index)) return false;
      if (!put(kSendRouting, routing[j], k, control_index)) return false;
    }
    return true;
  }
  int32_t result() const { return result_; }

 private:
  int32_t card_;
  int32_t result_ = 0;
};

}  // namespace

int32_t emu10k1_routing(int32_t card, int32_t channels) {
  Settings s(card);
  // Every stream starts on the front outputs; a two-channel open thus undoes
  // an earlier multichannel one.
  for (int32_t ci = 0; ci < 3; ++ci) {
    if (!s.pair(kEmuFrontVolume, kEmuFrontRouting, ci)) return s.result();
  }
  if (channels > 3) {
    if (!s.put("Wave Surround Playback Volume", 0, 0) ||
        !s.put("Wave Surround Playback Volume", 0, 1) || !s.table(kSendVolume, kEmuRearVolume, 1) ||
        !s.table(kSendRouting, kEmuRearRouting, 1)) {
      return s.result();
    }
  }
  // Five channels get the rear tables but not these. In the two switch calls, 1 is the value, 0
  // the value index and 1 the control index.
  if (channels == 6) {
    if (!s.put("Wave Center Playback Volume", 0) || !s.put("Wave LFE Playback Volume", 0) ||
        !s.put("Headphone Center Playback Switch", 1, 0, 1) ||
        !s.put("Headphone LFE Playback Switch", 1, 0, 1) ||
        !s.table(kSendVolume, kEmuCenterVolume, 2) ||
        !s.table(kSendRouting, kEmuCenterRouting, 2)) {
      return s.result();
    }
  }
  return s.result();
}

int32_t audigy_routing(int32_t card, int32_t channels) {
  Settings s(card);
  for (int32_t ci = 0; ci < 3; ++ci) {
    if (!s.pair(kAudigyFrontVolume, kAudigyFrontRouting, ci)) return s.result();
  }
  // The rear stream keeps the front routing; only its volumes move.
  if (channels > 3 && !s.table(kSendVolume, kAudigyRearVolume, 1)) return s.result();
  if (channels == 6) {
    if (!s.table(kSendVolume, kAudigyCenterVolume, 2) ||
        !s.table(kSendRouting, kAudigyCenterRouting, 2)) {
      return s.result();
    }
  }
  return s.result();
}

void cmi_setup(int32_t card) { velgor_mixer_put_value_by_name(card, "Four Channel Mode", 1, 0, 0); }

void ymf_setup(int32_t card) {
  velgor_mixer_put_value_by_name(card, "Shared Rear/Line-In Switch", 1, 0, 0);
  velgor_mixer_put_value_by_name(card, "Surround Playback Switch", 1, 0, 0);
  velgor_mixer_put_value_by_name(card, "Surround Playback Volume", 31, 0, 0);
  velgor_mixer_put_value_by_name(card, "Surround Playback Switch", 1, 1, 0);
  velgor_mixer_put_value_by_name(card, "Surround Playback Volume", 31, 1, 0);
}

}  // namespace velgor
