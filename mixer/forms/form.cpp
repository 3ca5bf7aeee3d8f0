#include "forms/form.h"

#include "forms/layout_log.h"
#include "forms/window_manager.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <utility>

namespace forms {

namespace {

// How long the window manager may take to say what frame it will draw.
constexpr std::chrono::milliseconds kFrameWait{500};
// A manager without frame extents draws its frame after the map: it is
// looked for this often, this many times (a loaded machine may be slow).
constexpr std::chrono::milliseconds kFrameCheckEvery{25};
constexpr int kFrameChecks = 200;

MessagePresenter& Presenter() {
  static MessagePresenter presenter;
  return presenter;
}

Qt::WindowFlags FlagsFor(const TForm::Design& d) {
  Qt::WindowFlags flags =
      (d.tool ? Qt::Tool : Qt::Window) | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (d.border == TForm::Border::Dialog) flags |= Qt::MSWindowsFixedSizeDialogHint;
  if (d.system_menu) flags |= Qt::WindowSystemMenuHint;
  if (d.system_menu || d.close_action) flags |= Qt::WindowCloseButtonHint;
  if (d.minimize_button) flags |= Qt::WindowMinimizeButtonHint;
  if (d.maximize_button) flags |= Qt::WindowMaximizeButtonHint;
  return flags;
}

}  // namespace

void ShowMessage(QWidget* owner, const QString& text, const QString& title) {
  if (Presenter()) {
    Presenter()(owner, text);
    return;
  }
  // Application-modal without a parent: a box made transient for a shown
  // window stayed unpainted on an X server without a window manager.
  QString caption = title;
  if (caption.isEmpty() && owner) caption = owner->window()->windowTitle();
  if (caption.isEmpty()) caption = QGuiApplication::applicationName();
  QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok, nullptr);
  box.exec();
}

MessagePresenter SetMessagePresenter(MessagePresenter presenter) {
  return std::exchange(Presenter(), std::move(presenter));
}

TForm::TForm(const Design& design, QWidget* owner)
    : QWidget(owner, FlagsFor(design)),
      left_(design.left),
      bottom_(design.bottom),
      width_(design.width),
      height_(design.height),
      client_sized_(design.client_sized) {
  setWindowTitle(design.caption);
  if (owner) setWindowModality(Qt::ApplicationModal);
  frame_check_ = new QTimer(this);
  frame_check_->setInterval(kFrameCheckEvery);
  QObject::connect(frame_check_, &QTimer::timeout, this, [this] { CheckFrame(); });
  Place();
}

TForm::~TForm() { Destroy(); }

void TForm::Create() {
  if (created_) return;
  created_ = true;
  if (OnCreate) OnCreate();
}

void TForm::Destroy() {
  if (destroyed_ || !created_) return;
  destroyed_ = true;
  if (OnDestroy) OnDestroy();
}

int TForm::ScreenHeight() const {
  const QScreen* s = QGuiApplication::primaryScreen();
  return s ? s->geometry().height() : 0;
}

int TForm::Top() const { return ScreenHeight() - bottom_ - Height(); }

void TForm::SetLeft(int left) {
  left_ = left;
  Place();
}

void TForm::SetTop(int top) {
  bottom_ = ScreenHeight() - top - Height();
  Place();
}

void TForm::SetWidth(int width) {
  width_ = width;
  Place();
}

void TForm::SetHeight(int height) {
  height_ = height;  // bottom_ unchanged: the window grows or shrinks at its top
  Place();
}

int TForm::Width() const {
  const QMargins m = Frame();
  return client_sized_ ? width_ + m.left() + m.right() : width_;
}

int TForm::Height() const {
  const QMargins m = Frame();
  return client_sized_ ? height_ + m.top() + m.bottom() : height_;
}

int TForm::ClientWidth() const {
  const QMargins m = Frame();
  return client_sized_ ? width_ : std::max(0, width_ - m.left() - m.right());
}

int TForm::ClientHeight() const {
  const QMargins m = Frame();
  return client_sized_ ? height_ : std::max(0, height_ - m.top() - m.bottom());
}

void TForm::Place() {
  // The client's place is given, not the frame's: Qt counts a frame only
  // once the window is mapped, we know it before.
  const int w = ClientWidth(), h = ClientHeight();
  setFixedSize(w, h);
  setGeometry(left_ + frame_.left() + request_shift_.x(), Top() + frame_.top() + request_shift_.y(),
              w, h);
  WatchFrame();
}

void TForm::WatchFrame() {
  if (!frame_read_back_ || !frame_check_) return;
  frame_checks_left_ = kFrameChecks;
  frame_check_->start();
}

void TForm::CheckFrame() {
  if (!isVisible() || (windowState() & Qt::WindowMinimized) || --frame_checks_left_ <= 0) {
    frame_check_->stop();
    return;
  }
  const auto r = ReadFrame(windowHandle());
  if (!r) return;  // not reparented yet
  if (const QMargins m = r->Margins(); m != frame_) {
    frame_ = m;
    Place();
    return;
  }
  // Some managers put the frame, not the client, at the place asked for:
  // what they add is learnt once and asked for with every later place.
  const QPoint wanted(left_, Top());
  if (r->frame.topLeft() != wanted) {
    request_shift_ += wanted - r->frame.topLeft();
    Place();
    return;
  }
  frame_check_->stop();
}

// On X11 an iconic start is asked of the window manager. Qt's minimised
// state would not do: setting it creates the native window minimised, and Qt
// maps such a window as soon as its geometry is applied or the state is
// cleared, which the window manager takes as "restore".
void TForm::Minimize() {
  if (shown_) {
    showMinimized();
    return;
  }
  start_iconic_ = true;
  if (!IsX11()) setWindowState(windowState() | Qt::WindowMinimized);
}

void TForm::Restore() {
  if (shown_) {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    return;
  }
  start_iconic_ = false;
  if (!IsX11()) setWindowState(windowState() & ~Qt::WindowMinimized);
}

void TForm::PrepareFirstMap() {
  if (shown_) return;
  winId();  // the native window, not mapped yet
  if (!frame_asked_) {
    frame_asked_ = true;
    if (const auto m = RequestFrameExtents(windowHandle(), kFrameWait)) {
      frame_ = *m;
    } else {
      frame_read_back_ = IsX11();
    }
  }
  Place();
  if (start_iconic_) RequestIconicStart(windowHandle());
}

void TForm::Present() {
  PrepareFirstMap();
  show();
}

bool TForm::ShowModal() {
  if (modal_loop_) return false;
  setWindowModality(Qt::ApplicationModal);
  Present();
  if (!isVisible()) return false;
  QEventLoop loop;
  modal_loop_ = &loop;
  loop.exec();
  modal_loop_ = nullptr;
  return true;
}

void TForm::closeEvent(QCloseEvent* event) {
  if (OnClose) OnClose();
  event->accept();
  if (modal_loop_) modal_loop_->quit();
}

void TForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) &&
      OnMinimize) {
    OnMinimize();
  }
}

void TForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_ = true;
  WatchFrame();
  LogLayout(*this);
}

void TForm::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (!isVisible() || (windowState() & Qt::WindowMinimized)) return;
  // A window manager that could not say its frame beforehand shows it now.
  if (const QWindow* w = windowHandle(); w && !frame_read_back_) {
    if (const QMargins m = w->frameMargins(); !m.isNull() && m != frame_) {
      frame_ = m;
      Place();
      return;
    }
  }
  // The user may drag the window; later size changes start from there.
  if (frame_check_->isActive()) return;  // still settling: our own moves
  const QRect client = geometry();
  left_ = client.x() - frame_.left();
  bottom_ = ScreenHeight() - (client.y() - frame_.top()) - Height();
}

}  // namespace forms
