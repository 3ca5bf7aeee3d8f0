// The layout dialog and the control catalogue's names.
#pragma once

#include <QString>

#include <array>

#include "forms/controls.h"
#include "forms/form.h"

constexpr int kChannels = 9;

struct TCtlName {
  const char* Sw;   // switch control
  const char* Vol;  // volume control; also the caption the user sees
};
// Channels 1..9; entry 0 is unused so that the channel number is the index.
extern std::array<TCtlName, kChannels + 1> CtlNames;
void InitCatalogue();

struct TLCfgEntry {
  bool Avail = false;
  bool Draw = false;
};
// What the layout dialog receives and gives back, per channel 1..9.
extern std::array<TLCfgEntry, kChannels + 1> LCfgTab;

class TLCfgFrm : public forms::TForm {
 public:
  explicit TLCfgFrm(QWidget* owner);

  std::array<forms::TCheckBox*, kChannels + 1> CBA{};

  void LCfgFrmOnCreate();
  void LCfgFrmOnClose();
  void LCfgFrmOnMinimize();
};
