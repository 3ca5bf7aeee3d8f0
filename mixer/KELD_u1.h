// The main window unit: channel records, program-wide flags, the main
// window, its widgets, the change watcher and the settings.
#pragma once

#include <QPointer>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "LCfgU.h"
#include "forms/controls.h"
#include "forms/form.h"
#include "forms/thread.h"

class TTB;
class TCB;
class TGBtn;
class TKELDFrm;

// One channel. Fields that the watcher shares are atomic; the widget
// references belong to the user-interface thread alone (the watcher never
// touches a widget, it asks the user-interface thread to). Identifiers and
// values are kept in 32 bits: sound servers publish volumes of 0 to 65536,
// which 16 bits would cut.
struct TEqCtl {
  std::atomic<bool> Avail{false};
  std::atomic<bool> Draw{false};
  TTB* TB1 = nullptr;
  TTB* TB2 = nullptr;
  TCB* CB = nullptr;
  int32_t VolID = 0;  // set before the watcher starts, never changed after
  std::atomic<int32_t> Val1{0};
  std::atomic<int32_t> Val2{0};
  int32_t SwID = 0;
  std::atomic<bool> Off{false};
  forms::TLabel* NameLbl = nullptr;
  forms::TLabel* ValLbl1 = nullptr;
  forms::TLabel* ValLbl2 = nullptr;
  TGBtn* LockBtn = nullptr;
  std::atomic<bool> Lock{false};
  forms::TBevel* Bvl = nullptr;
};

struct TStereo {
  std::atomic<bool> Sw{false};
  std::atomic<bool> Vol{false};
};
extern std::array<TStereo, kChannels + 1> Stereo;
extern const std::array<bool, kChannels + 1> DefDraw;

extern std::atomic<bool> StartMinimized;
extern std::atomic<bool> AutoFocus;
extern std::atomic<bool> LessAgression;
extern bool FirstLayout;  // user-interface thread only
extern int32_t VolMin, VolMax, ValCount;  // scratch, user-interface thread only

extern TKELDFrm* KELDFrm;

// The main window's caption, also the title of the program's message boxes.
inline constexpr const char* kMainCaption = "Velgor mixer PM";

// Registers the lock glyphs "LCK" and "UNLCK".
void InitGlyphs();
// The two glyph files, 16 x 10, 4 bits per pixel, OS/2 1.x format.
extern const std::array<uint8_t, 154> LckBitmap;
extern const std::array<uint8_t, 154> UnlckBitmap;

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

// The slider of one value of a channel's volume.
class TTB : public forms::TTrackBar {
 public:
  explicit TTB(QWidget* owner) : forms::TTrackBar(owner) {}
  int16_t CtlID = 0;
  bool SecondVal = false;
  // The record may hold a value that the slider could not take (outside its
  // range); this hands the slider's position to the record as a move does.
  void Adopt() { Change(); }

 protected:
  void ScanEvent(QKeyEvent* event) override;
  void MouseMove(QMouseEvent* event) override;
  void Change() override;
};

// The "Off" check box: checked = the channel's switch is off.
class TCB : public forms::TCheckBox {
 public:
  explicit TCB(QWidget* owner) : forms::TCheckBox(owner) {}
  int16_t CtlID = 0;

 protected:
  void Click() override;
};

// The lock of a stereo channel: down = both sliders move together.
class TGBtn : public forms::TGlyphButton {
 public:
  explicit TGBtn(QWidget* owner) : forms::TGlyphButton(owner) {}
  int16_t CtlID = 0;

 protected:
  void Click() override;
};

// The change watcher: holds the card at the records' values.
class TAgrValThread : public forms::TThread {
 public:
  explicit TAgrValThread(TKELDFrm* form) : form_(form) {}

 protected:
  void Execute() override;

 private:
  void Scan();
  TKELDFrm* form_;
};

class QSocketNotifier;

class TKELDFrm : public forms::TForm {
 public:
  TKELDFrm();
  ~TKELDFrm() override;

  forms::TGradient* Gradient1 = nullptr;
  forms::TPopupMenu* PMenu = nullptr;
  std::unique_ptr<forms::TMenuItem> MI_sm, MI_af, MI_la, MI_cfg, MI_layout;
  // Channels 1..9; entry 0 unused.
  std::unique_ptr<std::array<TEqCtl, kChannels + 1>> EqCtls;

  void MI_layoutOnClick();
  void MI_laOnClick();
  void Gradient1OnMouseClick(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
  void MI_smOnClick();
  void MI_afOnClick();
  void KELDFrmOnDestroy();
  void KELDFrmOnCreate();
  void CreateCtls();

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
  // user-interface thread shows the message and ends the program.
  void PostDriverError(int32_t result);
  // Ends the program at once with `status`, without saving.
  void Halt(int status);
  bool Halted() const { return halted_; }
  // A SIGTERM came while the window was being created: the creation asks the
  // driver nothing more (it may not answer), and the window closes once made.
  bool CloseAsked = false;
  // The close did not wait for a watcher held in requests to a driver that
  // does not answer; it still uses the records and this window, so the
  // program ends without freeing them.
  bool WatcherStuck() const { return watcher_stuck_; }

  // The settings file, in the current directory.
  static constexpr const char* kIniName = "Quorvane.ini";
  static constexpr const char* kApp = "Quorvane";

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

  TAgrValThread* AgrThread = nullptr;  // frees itself when it ends
  forms::TThread::Handle agr_handle_;  // stays valid after the thread freed itself
  bool agr_started_ = false;
  bool halted_ = false;
  bool watcher_stuck_ = false;
  std::atomic<int32_t> driver_error_{0};
  bool settings_saved_ = false;
  std::string save_error_;
};
