/*
 * Holds the names of the channel controls and the dialog in which the user ticks the channels to
 * draw. LCfgTab carries the choice both ways: the form reads it while its boxes are made and
 * writes the ticks back on closing, so it has to be filled before the form is built and read after
 * the close. InitCatalogue must run before either, since CtlNames starts out with null pointers.
 */
#include "LCfgU.h"

#include <QTimer>

std::array<TCtlName, kChannels + 1> CtlNames{};
std::array<TLCfgEntry, kChannels + 1> LCfgTab{};

void InitCatalogue() {
  CtlNames = {{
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
}

namespace {

forms::TForm::Design LCfgDesign() {
  forms::TForm::Design d;
  d.caption = "Layout Configuration";
  d.border = forms::TForm::Border::Dialog;
  d.system_menu = false;
  d.minimize_button = true;
  d.maximize_button = false;
  d.width = 215;
  d.height = 179;
  d.client_sized = true;
  d.tool = true;
  d.left = 40;
  d.bottom = 300;
  return d;
}

}  // namespace

TLCfgFrm::TLCfgFrm(QWidget* owner) : forms::TForm(LCfgDesign(), owner) {
  OnCreate = [this] { LCfgFrmOnCreate(); };
  OnClose = [this] { LCfgFrmOnClose(); };
  OnMinimize = [this] { LCfgFrmOnMinimize(); };
  Create();
}

void TLCfgFrm::LCfgFrmOnCreate() {
  for (int i = 1; i <= kChannels; ++i) {
    auto* cb = new forms::TCheckBox(this);
    CBA[i] = cb;
    cb->setText(CtlNames[i].Vol);
    cb->resize(210, cb->height());
    cb->setEnabled(LCfgTab[i].Avail);
    cb->SetChecked(LCfgTab[i].Draw);
    // Each box starts where the one above ends: with a height of 20, the tops are 1, 21 and 41.
    cb->move(1, i == 1 ? 1 : CBA[i - 1]->y() + CBA[i - 1]->height());
  }
}

void TLCfgFrm::LCfgFrmOnClose() {
  for (int i = 1; i <= kChannels; ++i) {
    // The box of an unavailable channel is disabled, and its Draw entry stays as it was received.
    if (LCfgTab[i].Avail) LCfgTab[i].Draw = CBA[i]->Checked();
  }
}

void TLCfgFrm::LCfgFrmOnMinimize() {
  // Minimising is the way out of a dialog without a system menu; the close
  // is queued so that the window system finishes the minimise first.
  QTimer::singleShot(0, this, [this] { close(); });
}
