// Catalogue resolution against card 0, and the settings file.
#include <cstdio>
#include <string>

#include "KELD_u1.h"
#include "forms/profile.h"
#include "velgor.h"

// EqCtls must already be allocated. A channel becomes available only when both its volume and its
// switch resolve to an identifier of 0 or more. The records start from the card's present values,
// and LoadSettings relies on the Avail and Stereo flags set here, so this has to run first.
void TKELDFrm::ResolveCatalogue() {
  for (int i = 1; i <= kChannels; ++i) {
    TEqCtl& e = (*EqCtls)[i];
    const int32_t vol = velgor_get_id_by_name(0, CtlNames[i].Vol, 0);
    if (vol < 0) {
      e.Avail = false;
      continue;
    }
    e.VolID = vol;
    e.Val1 = velgor_mixer_get_value(0, e.VolID, 0);
    velgor_mixer_get_count_of_values(0, e.VolID, &ValCount);
    // Every count but 1 is treated as stereo. On a mono channel Val2 is not touched and keeps its
    // initial 0, which the watcher's comparison of index 1 counts on.
    Stereo[i].Vol = static_cast<int16_t>(ValCount) != 1;
    if (Stereo[i].Vol) e.Val2 = velgor_mixer_get_value(0, e.VolID, 1);

    const int32_t sw = velgor_get_id_by_name(0, CtlNames[i].Sw, 0);
    if (sw < 0) {
      e.Avail = false;  // the volume alone does not make a channel
      continue;
    }
    e.SwID = sw;
    velgor_mixer_get_count_of_values(0, e.SwID, &ValCount);
    Stereo[i].Sw = static_cast<int16_t>(ValCount) != 1;
    if (Stereo[i].Sw) {
      // The record has one Off flag for both sides, so side 1 is set to side 0: a switch at 1 and
      // 0 becomes 1 and 1.
      velgor_mixer_put_value(0, e.SwID, velgor_mixer_get_value(0, e.SwID, 0), 1);
    }
    e.Off = velgor_mixer_get_value(0, e.SwID, 0) == 0;
    e.Avail = true;
    e.Draw = DefDraw[i];
  }
}

void TKELDFrm::LoadSettings() {
  forms::TIniFile ini(kIniName);
  if (!ini.Error().empty()) {
    std::fprintf(stderr, "quorvane: %s; starting from the card's values.\n", ini.Error().c_str());
  }
  const auto message = [this] {
    forms::ShowMessage(this, "Unable to load .ini file! Using current values..");
  };
  for (int i = 1; i <= kChannels; ++i) {
    TEqCtl& e = (*EqCtls)[i];
    if (!e.Avail) continue;
    const std::string vol = CtlNames[i].Vol;
    // Negative counts as missing. Files of the 16-bit days hold the same
    // numbers; a value they could not hold (32768 or more) is a value now.
    const int32_t v1 = ini.ReadInteger(kApp, vol, -1);
    if (v1 < 0) {
      message();
      // Leaving the loop shows the message only once. Earlier channels keep the file's values,
      // this one and later ones the card's; the three options below are still read.
      break;
    }
    e.Val1 = v1;
    e.Off = ini.ReadBool(kApp, CtlNames[i].Sw, false);
    e.Draw = ini.ReadBool(kApp, vol + " draw", true);
    if (Stereo[i].Vol) {
      const int32_t v2 = ini.ReadInteger(kApp, vol + "2", -1);
      if (v2 < 0) {
        message();
        // By now Val1, Off and Draw of this channel come from the file; only Val2 and Lock stay as
        // they were.
        break;
      }
      e.Val2 = v2;
      e.Lock = ini.ReadBool(kApp, vol + " lock", false);
    }
  }
  StartMinimized = ini.ReadBool(kApp, "StartMinimized", false);
  AutoFocus = ini.ReadBool(kApp, "AutoFocus", true);
  LessAgression = ini.ReadBool(kApp, "LessAgression", false);
}

bool TKELDFrm::SaveSettings() {
  forms::TIniFile ini(kIniName);
  if (!ini.Error().empty()) {
    // Writing over a file we could not read would lose what it holds.
    save_error_ = ini.Error();
    return false;
  }
  for (int i = 1; i <= kChannels; ++i) {
    const TEqCtl& e = (*EqCtls)[i];
    if (!e.Avail) continue;
    const std::string vol = CtlNames[i].Vol;
    ini.WriteBool(kApp, CtlNames[i].Sw, e.Off);
    ini.WriteInteger(kApp, vol, e.Val1);
    ini.WriteBool(kApp, vol + " draw", e.Draw);
    if (Stereo[i].Vol) {
      ini.WriteInteger(kApp, vol + "2", e.Val2);
      ini.WriteBool(kApp, vol + " lock", e.Lock);
    }
  }
  ini.WriteBool(kApp, "StartMinimized", StartMinimized);
  ini.WriteBool(kApp, "AutoFocus", AutoFocus);
  ini.WriteBool(kApp, "LessAgression", LessAgression);
  if (!ini.Save()) {
    save_error_ = ini.Error();
    return false;
  }
  // Drops the text of an earlier failure, so SaveError() is empty after a good save.
  save_error_.clear();
  return true;
}
