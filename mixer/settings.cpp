// Catalogue resolution against card 0, and the settings file.
#include <cstdio>
#include <string>

#include "forms/profile.h"
#include "mixer_window.h"
#include "velgor.h"

// Fills each record from the card first, so that LoadSettings has values to fall back on. StartUp
// must have allocated the records.
void MixerWindow::ResolveCatalogue() {
  for (int i = 1; i <= kChannels; ++i) {
    Channel& e = (*channels)[i];
    const int32_t vol = velgor_get_id_by_name(0, kCatalogue[i].volume, 0);
    if (vol < 0) {
      e.available = false;
      continue;
    }
    e.volume_id = vol;
    e.first_value = velgor_mixer_get_value(0, e.volume_id, 0);
    int32_t count = 0;
    velgor_mixer_get_count_of_values(0, e.volume_id, &count);
    // Any count other than 1 is treated as stereo, which decides whether a second value, slider
    // and lock exist.
    e.stereo_volume = static_cast<int16_t>(count) != 1;
    if (e.stereo_volume) e.second_value = velgor_mixer_get_value(0, e.volume_id, 1);

    const int32_t sw = velgor_get_id_by_name(0, kCatalogue[i].switch_name, 0);
    if (sw < 0) {
      e.available = false;  // the volume alone does not make a channel
      continue;
    }
    e.switch_id = sw;
    count = 0;
    velgor_mixer_get_count_of_values(0, e.switch_id, &count);
    e.stereo_switch = static_cast<int16_t>(count) != 1;
    // Copies the switch's first value to its second, so both sides agree with the off state, which
    // is read from the first alone.
    if (e.stereo_switch) {
      velgor_mixer_put_value(0, e.switch_id, velgor_mixer_get_value(0, e.switch_id, 0), 1);
    }
    // The card's switch is on when nonzero, the record's flag is set when off, hence the
    // inversion.
    e.off = velgor_mixer_get_value(0, e.switch_id, 0) == 0;
    e.available = true;
    e.shown = true;  // until the settings say otherwise
  }
}

// Lays the saved values over those ResolveCatalogue read, so it must run after it and before the
// widgets are built.
void MixerWindow::LoadSettings() {
  forms::TIniFile ini(kSettingsFile);
  if (!ini.Error().empty()) {
    std::fprintf(stderr, "quorvane: %s; starting from the card's values.\n", ini.Error().c_str());
  }
  const auto message = [this] {
    forms::ShowMessage(this, "Unable to load .ini file! Using current values..");
  };
  for (int i = 1; i <= kChannels; ++i) {
    Channel& e = (*channels)[i];
    if (!e.available) continue;
    const std::string vol = kCatalogue[i].volume;
    // Negative counts as missing. Files of the 16-bit days hold the same
    // numbers; a value they could not hold (32768 or more) is a value now.
    const int32_t v1 = ini.ReadInteger(kSettingsSection, vol, -1);
    // Leaving the loop shows the message once: earlier channels keep their saved values, this one
    // and the later ones the card's.
    if (v1 < 0) {
      message();
      break;
    }
    // Not checked against the card's range here; for a shown channel the slider does that, so
    // 70000 in a range of 0 to 65536 ends as 65536.
    e.first_value = v1;
    e.off = ini.ReadBool(kSettingsSection, kCatalogue[i].switch_name, false);
    e.shown = ini.ReadBool(kSettingsSection, vol + " draw", true);
    if (e.stereo_volume) {
      const int32_t v2 = ini.ReadInteger(kSettingsSection, vol + "2", -1);
      // The first value, off and shown are already taken from the file here; only the second value
      // and the lock stay as they were.
      if (v2 < 0) {
        message();
        break;
      }
      e.second_value = v2;
      e.locked = ini.ReadBool(kSettingsSection, vol + " lock", false);
    }
  }
  // Outside the loop, so the options are read even when a missing volume ended it early.
  options.start_minimized = ini.ReadBool(kSettingsSection, "StartMinimized", false);
  options.auto_focus = ini.ReadBool(kSettingsSection, "AutoFocus", true);
  options.less_aggressive = ini.ReadBool(kSettingsSection, "LessAgression", false);
}

// Reads the channel records, so ShutDown calls it before freeing them. On failure save_error_
// holds the reason that main prints.
bool MixerWindow::SaveSettings() {
  forms::TIniFile ini(kSettingsFile);
  if (!ini.Error().empty()) {
    // Writing over a file we could not read would lose what it holds.
    save_error_ = ini.Error();
    return false;
  }
  for (int i = 1; i <= kChannels; ++i) {
    const Channel& e = (*channels)[i];
    if (!e.available) continue;
    const std::string vol = kCatalogue[i].volume;
    ini.WriteBool(kSettingsSection, kCatalogue[i].switch_name, e.off);
    ini.WriteInteger(kSettingsSection, vol, e.first_value);
    ini.WriteBool(kSettingsSection, vol + " draw", e.shown);
    if (e.stereo_volume) {
      ini.WriteInteger(kSettingsSection, vol + "2", e.second_value);
      ini.WriteBool(kSettingsSection, vol + " lock", e.locked);
    }
  }
  ini.WriteBool(kSettingsSection, "StartMinimized", options.start_minimized);
  ini.WriteBool(kSettingsSection, "AutoFocus", options.auto_focus);
  // The key's spelling must match the one in LoadSettings, or the saved option would not be found
  // again.
  ini.WriteBool(kSettingsSection, "LessAgression", options.less_aggressive);
  if (!ini.Save()) {
    save_error_ = ini.Error();
    return false;
  }
  save_error_.clear();
  return true;
}
