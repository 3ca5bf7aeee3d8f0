// The change watcher: a thread that waits for mixer changes on card 0 and
// holds the card at the records' values, or takes small outside changes
// over when the window's options ask for it.
#pragma once

#include "forms/thread.h"

class MixerWindow;

class ChangeWatcher : public forms::TThread {
 public:
  explicit ChangeWatcher(MixerWindow* window) : window_(window) {}

  // One pass that writes every value that differs from its record, taking
  // nothing over: the card starts at the saved values. Call before Resume.
  void WriteRecordsToCard() { Scan(false); }

 protected:
  void Execute() override;

 private:
  void Scan(bool take_over_allowed);
  MixerWindow* window_;
};
