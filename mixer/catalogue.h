// The channels the mixer knows: a volume and a switch control per channel,
// found on the card by these names.
#pragma once

#include <array>

inline constexpr int kChannels = 9;

struct ChannelControls {
  const char* switch_name;
  const char* volume;  // also the caption the user sees
};

// Channels 1..9; entry 0 is unused so that the channel number is the index.
inline constexpr std::array<ChannelControls, kChannels + 1> kCatalogue = {{
    {nullptr, nullptr},
    {"Master Playback Switch", "Master Playback Volume"},
    {"PCM Playback Switch", "PCM Playback Volume"},
    {"CD Playback Switch", "CD Playback Volume"},
    {"Line Playback Switch", "Line Playback Volume"},
    {"Aux Playback Switch", "Aux Playback Volume"},
    {"Video Playback Switch", "Video Playback Volume"},
    {"PC Speaker Playback Switch", "PC Speaker Playback Volume"},
    {"Phone Playback Switch", "Phone Playback Volume"},
    {"Mic Playback Switch", "Mic Playback Volume"},
}};
