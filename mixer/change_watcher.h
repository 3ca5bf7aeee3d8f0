// The change watcher: a thread that waits for mixer changes on card 0 and
// holds the card at the records' values, or takes small outside changes
// over when the window's options ask for it.
#pragma once

#include "forms/thread.h"

class MixerWindow;

class ChangeWatcher : public forms::TThread {
 public:
  explicit ChangeWatcher(MixerWindow* window) : window_(window) {}

 protected:
  void Execute() override;

 private:
  void Scan();
  MixerWindow* window_;
};
