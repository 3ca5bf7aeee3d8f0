// The layout dialog: one check box per channel, which channels the main
// window shows.
#pragma once

#include <array>

#include "catalogue.h"
#include "forms/controls.h"
#include "forms/form.h"

struct LayoutChoice {
  bool available = false;  // the card has the channel; the box is greyed otherwise
  bool shown = false;
};
using LayoutChoices = std::array<LayoutChoice, kChannels + 1>;  // channels 1..9

class LayoutDialog : public forms::TForm {
 public:
  LayoutDialog(QWidget* owner, const LayoutChoices& choices);

  // What the boxes said when the dialog ended.
  const LayoutChoices& Choices() const { return choices_; }
  std::array<forms::TCheckBox*, kChannels + 1> boxes{};

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildBoxes();
  void StoreChoices();
  void EndOnMinimize();

  LayoutChoices choices_;
};
