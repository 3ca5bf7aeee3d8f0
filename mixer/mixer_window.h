// The main window: the channel records, the options of its menu, the
// widget blocks, the settings file and the change watcher it runs.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue.h"
#include "forms/controls.h"
#include "forms/form.h"
#include "forms/thread.h"

class ChangeWatcher;
class LockButton;
class OffBox;
class VolumeSlider;

// One channel. Fields that the watcher shares are atomic; the widget
// references belong to the user-interface thread alone (the watcher never
// touches a widget, it asks the user-interface thread to). Identifiers and
// values are kept in 32 bits: sound servers publish volumes of 0 to 65536,
// which 16 bits would cut.
struct Channel {
  std::atomic<bool> available{false};
  std::atomic<bool> shown{false};
  VolumeSlider* first_slider = nullptr;
  VolumeSlider* second_slider = nullptr;
  OffBox* off_box = nullptr;
  int32_t volume_id = 0;  // set before the watcher starts, never changed after
  std::atomic<int32_t> first_value{0};
  std::atomic<int32_t> second_value{0};
  int32_t switch_id = 0;
  std::atomic<bool> off{false};
  forms::TLabel* name_label = nullptr;
  forms::TLabel* first_label = nullptr;
  forms::TLabel* second_label = nullptr;
  LockButton* lock_button = nullptr;
  std::atomic<bool> locked{false};
  forms::TBevel* separator = nullptr;
  // Set before the watcher starts, never changed after.
  std::atomic<bool> stereo_volume{false};
  std::atomic<bool> stereo_switch{false};
};

// The options of the menu, kept in the settings file. The watcher reads
// less_aggressive, the sliders auto_focus.
struct Options {
  std::atomic<bool> start_minimized{false};
  std::atomic<bool> auto_focus{true};
  std::atomic<bool> less_aggressive{false};
};


// The main window's caption, also the title of the program's message boxes.
inline constexpr const char* kMainCaption = "Velgor mixer PM";

// A window whose top edge lies above the screen is moved to one pixel below
// the screen's top; a top of 0 or more is left alone.
void CorrectTop(forms::TForm& form);
// After a rebuild the whole frame stays on the screen: a window that reaches
// below the screen moves up (never above its top), one that grew above the
// screen's top is corrected as at start-up.
void KeepOnScreen(forms::TForm& form);

// How the program ends at once (unsupported version, driver failure).
// Production: flush and _exit. Tests: record the status.
using ProgramHalt = std::function<void(int status)>;
ProgramHalt SetProgramHalt(ProgramHalt halt);

class QSocketNotifier;

class MixerWindow : public forms::TForm {
 public:
  MixerWindow();
  ~MixerWindow() override;

  forms::TGradient* background = nullptr;
  forms::TPopupMenu* menu = nullptr;
  std::unique_ptr<forms::TMenuItem> start_minimized_item, auto_focus_item, less_aggressive_item,
      menu_separator, layout_item;
  // Channels 1..9; entry 0 unused.
  std::unique_ptr<std::array<Channel, kChannels + 1>> channels;
  Options options;

  void OpenLayoutDialog();
  void ToggleLessAggressive();
  // x and y count from the background's bottom-left corner.
  void BackgroundClicked(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void ToggleStartMinimized();
  void ToggleAutoFocus();
  // The window's creation: version check, catalogue, settings, widgets, the
  // card at the saved values, the watcher.
  void StartUp();
  // The window's destruction: settings saved, watcher stopped, records freed.
  void ShutDown();
  // Sizes the window and creates the blocks of the shown channels.
  void BuildChannelWidgets();

  // Catalogue resolution against card 0.
  void ResolveCatalogue();
  void LoadSettings();
  // False when the file could not be written; SaveError() says why.
  bool SaveSettings();
  const std::string& SaveError() const { return save_error_; }
  bool SettingsSaved() const { return settings_saved_; }

  // Called from the watcher: the record of `channel` took a value from the
  // card; the user-interface thread moves the slider and label to it.
  void PostTakeOver(int channel, bool second);
  // Called from the watcher: the driver failed with `result`. The
  // user-interface thread saves the settings, shows the message and ends the
  // program.
  void PostDriverError(int32_t result);
  // Ends the program at once with `status`, without saving.
  void Halt(int status);
  bool Halted() const { return halted_; }
  // A SIGTERM came while the window was being created: the creation asks the
  // driver nothing more (it may not answer), and the window closes once made.
  bool close_asked = false;
  // The close did not wait for a watcher held in requests to a driver that
  // does not answer; it still uses the records and this window, so the
  // program ends without freeing them.
  bool WatcherStuck() const { return watcher_stuck_; }

  // The settings file, in the current directory.
  static constexpr const char* kSettingsFile = "Quorvane.ini";
  static constexpr const char* kSettingsSection = "Quorvane";

 private:
  // What the watcher hands to the user-interface thread: a queue under a
  // mutex and an eventfd that wakes the message loop. Nothing of Qt is
  // touched from the watcher's thread.
  struct UiWork {
    enum class Kind { TakeOver, DriverError } kind;
    int channel;
    bool second;
  };
  void PostToUi(UiWork work);
  void RunUiWork();
  void DestroyChannelWidgets(int channel);
  void ShowTakeOver(int channel, bool second);
  void ShowDriverError();

  std::mutex ui_mutex_;
  std::vector<UiWork> ui_queue_;
  int wake_fd_ = -1;
  QSocketNotifier* wake_ = nullptr;

  ChangeWatcher* watcher_ = nullptr;  // frees itself when it ends
  forms::TThread::Handle watcher_handle_;  // stays valid after the thread freed itself
  bool watcher_started_ = false;
  bool halted_ = false;
  bool watcher_stuck_ = false;
  bool first_layout_ = true;  // rows sit closer in the first build than in rebuilds
  // The last range the card gave; a failed request leaves it as it was.
  int32_t range_min_ = 0, range_max_ = 0;
  std::atomic<int32_t> driver_error_{0};
  bool settings_saved_ = false;
  std::string save_error_;
};
