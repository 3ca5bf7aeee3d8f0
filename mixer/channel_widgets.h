// The widgets of a channel block that act on the card: the volume sliders,
// the "Off" box and the lock of a stereo pair. Each finds its channel's
// record through the main window it lies on.
#pragma once

#include <array>
#include <cstdint>

#include "forms/controls.h"

// Registers the lock glyphs "LCK" and "UNLCK".
void RegisterLockGlyphs();
// The two glyph files, 16 x 10, 4 bits per pixel, OS/2 1.x format.
extern const std::array<uint8_t, 154> kLockedGlyph;
extern const std::array<uint8_t, 154> kUnlockedGlyph;

// The slider of one value of a channel's volume.
class VolumeSlider : public forms::TTrackBar {
 public:
  explicit VolumeSlider(QWidget* owner) : forms::TTrackBar(owner) {}
  int16_t channel = 0;
  bool second = false;  // value index 1 of a stereo volume
  // The record may hold a value that the slider could not take (outside its
  // range); this hands the slider's position to the record as a move does.
  void Adopt() { Change(); }

 protected:
  void ScanEvent(QKeyEvent* event) override;
  void MouseMove(QMouseEvent* event) override;
  void Change() override;
};

// The "Off" check box: checked = the channel's switch is off.
class OffBox : public forms::TCheckBox {
 public:
  explicit OffBox(QWidget* owner) : forms::TCheckBox(owner) {}
  int16_t channel = 0;

 protected:
  void Click() override;
};

// The lock of a stereo channel: down = both sliders move together.
class LockButton : public forms::TGlyphButton {
 public:
  explicit LockButton(QWidget* owner) : forms::TGlyphButton(owner) {}
  int16_t channel = 0;

 protected:
  void Click() override;
};
