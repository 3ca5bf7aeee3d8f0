// The mixer program against the driver core in the same process: a private
// working directory for Quorvane.ini, message boxes and the program's halt
// recorded instead of shown or taken.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_widgets.h"
#include "in_process.h"
#include "layout_dialog.h"
#include "mixer_window.h"

namespace mixertest {

struct ChannelSpec {
  int no;               // 1..9
  bool stereo = true;   // volume with two values
  int min = 0, max = 31;
  std::vector<int64_t> vol = {};  // empty: 20 (each value)
  bool has_switch = true;
  bool stereo_switch = false;
  std::vector<int64_t> sw = {};  // empty: on
};

// A card with the given channels of the catalogue.
velgor::driver::Card MakeCard(const std::vector<ChannelSpec>& channels);
// All nine channels, stereo or mono as `stereo` says, volumes at 20.
velgor::driver::Card NineChannels(bool stereo);

// A write the library sent: control, the first two values.
struct Write {
  uint32_t numid;
  int32_t v0;
  int32_t v1;
  bool operator==(const Write&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Write& w);

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes Quorvane.ini (unless nullopt), starts the in-process driver on
  // `card` and creates the main window. `quiet`: every mixer wait times out
  // (-62) from the start, so the watcher never scans and every write is the
  // widgets'.
  void Start(const velgor::driver::Card& card, std::optional<std::string> ini = std::nullopt,
             bool quiet = false);
  // Ends the window as a normal shutdown does (settings saved).
  void Close();

  Channel& Rec(int i) { return (*form_->channels)[static_cast<size_t>(i)]; }
  int32_t CardValue(const char* name, int index = 0);
  void SetCard(const char* name, int32_t value, int index = 0);
  int32_t Id(const char* name);
  std::vector<Write> Writes();  // since the last ClearLog
  void ClearLog() { transport_->clear(); }
  // Pumps events until `done` holds; false after `timeout`.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Pump(std::chrono::milliseconds for_how_long);
  // How a test ends the layout dialog: the manager's close, minimising it
  // (a manager may minimise the main window with it), or Esc.
  enum class LayoutEnd { Close, Minimize, MinimizeWithOwner, Escape };
  // Runs the layout dialog; `act` sees it while it is shown, then it is
  // ended as `end` says.
  void RunLayout(const std::function<void(LayoutDialog&)>& act, LayoutEnd end = LayoutEnd::Close);
  std::string IniText() const;

  std::unique_ptr<velgor::testing::InProcessTransport> transport_;
  std::unique_ptr<MixerWindow> form_;
  std::vector<QString> messages_;
  std::vector<int> halts_;
  std::string dir_;

 private:
  std::string old_cwd_;
  forms::MessagePresenter old_presenter_;
  ProgramHalt old_halt_;
};

}  // namespace mixertest
