// Forms: top-level windows with create, destroy, close and minimise events,
// positions measured from the screen's top-left corner on the outer frame,
// a height that grows at the top (the bottom edge stays), and modal showing.
// The outer frame is the window manager's: it is asked for before the window
// is first mapped, so the first frame the user sees has the designed size.
#pragma once

#include <QWidget>

#include <functional>

class QEventLoop;
class QTimer;

namespace forms {

class TForm : public QWidget {
 public:
  enum class Border { Sizeable, Dialog };
  struct Design {
    QString caption;
    Border border = Border::Dialog;
    bool system_menu = true;
    // The manager may close the window (its close button, Alt+F4) even
    // without a system menu.
    bool close_action = false;
    bool minimize_button = true;
    bool maximize_button = false;
    int left = 0;    // outer frame, from the screen's left edge
    int bottom = 0;  // outer frame's bottom edge, above the screen's bottom edge
    int width = 0;   // outer
    int height = 0;  // outer
    // Width and height give the client area instead (the frame is added).
    bool client_sized = false;
    // A small window that belongs to its owner (kept above it, no taskbar entry).
    bool tool = false;
  };

  explicit TForm(const Design& design, QWidget* owner = nullptr);
  ~TForm() override;

  // Runs OnCreate; call once, after the derived object is complete.
  void Create();
  // Runs OnDestroy once; the destructor calls it when nobody did.
  void Destroy();

  std::function<void()> OnCreate;
  std::function<void()> OnDestroy;
  std::function<void()> OnClose;     // before the window closes
  std::function<void()> OnMinimize;  // after the window was minimised

  // Outer geometry. Changing the height keeps the bottom edge.
  int Left() const { return left_; }
  int Top() const;
  int Width() const;
  int Height() const;
  void SetLeft(int left);
  void SetTop(int top);
  void SetWidth(int width);
  void SetHeight(int height);
  // Size of the client area (the outer size less the frame).
  int ClientWidth() const;
  int ClientHeight() const;

  // Before the form was first shown these only choose the state it will be
  // shown in (Present), so that its place and size are final before the
  // window system sees it: a window moved after it was mapped iconic would
  // not stay iconic on X11.
  void Minimize();
  void Restore();
  // Shows the form for the first time, in the state chosen before.
  void Present();
  // Shows the form and runs a nested loop until it is closed. Returns false
  // when the form could not be shown.
  bool ShowModal();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  QMargins Frame() const { return frame_; }
  void Place();
  // Settles frame, place and initial state before the window is first mapped.
  void PrepareFirstMap();
  // A manager without frame extents: reads the frame back once it is drawn,
  // and moves the window until the frame is where it belongs.
  void WatchFrame();
  void CheckFrame();
  int ScreenHeight() const;

  int left_;
  int bottom_;
  int width_;
  int height_;
  bool client_sized_;
  QMargins frame_;  // none until the window manager said what it is
  bool frame_asked_ = false;
  bool frame_read_back_ = false;  // the manager publishes no extents
  QPoint request_shift_;          // what that manager adds to a requested place
  QTimer* frame_check_ = nullptr;
  int frame_checks_left_ = 0;
  bool shown_ = false;
  bool start_iconic_ = false;  // asked before the first show
  bool created_ = false;
  bool destroyed_ = false;
  QEventLoop* modal_loop_ = nullptr;
};

// A modal message box with one OK button, titled `title`, else the owner's
// window title. Tests replace the presenter.
void ShowMessage(QWidget* owner, const QString& text, const QString& title = {});
using MessagePresenter = std::function<void(QWidget* owner, const QString& text)>;
// Returns the previous presenter.
MessagePresenter SetMessagePresenter(MessagePresenter presenter);

}  // namespace forms
