#include "forms/form.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>

#include <utility>

namespace forms {

namespace {

MessagePresenter& Presenter() {
  static MessagePresenter presenter;
  return presenter;
}

Qt::WindowFlags FlagsFor(const TForm::Design& d) {
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if (d.border == TForm::Border::Dialog) flags |= Qt::MSWindowsFixedSizeDialogHint;
  if (d.system_menu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if (d.minimize_button) flags |= Qt::WindowMinimizeButtonHint;
  if (d.maximize_button) flags |= Qt::WindowMaximizeButtonHint;
  return flags;
}

}  // namespace

void ShowMessage(QWidget* owner, const QString& text) {
  if (Presenter()) {
    Presenter()(owner, text);
    return;
  }
  // Application-modal without a parent: a box made transient for a shown
  // window stayed unpainted on an X server without a window manager.
  QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), text,
                  QMessageBox::Ok, nullptr);
  (void)owner;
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

QMargins TForm::Frame() const {
  // Known only once the window system has framed the window; none before.
  if (const QWindow* w = windowHandle(); w && isVisible()) return w->frameMargins();
  return {};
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
  setFixedSize(ClientWidth(), ClientHeight());
  move(left_, Top());
}

void TForm::Minimize() { showMinimized(); }

void TForm::Restore() {
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
}

bool TForm::ShowModal() {
  if (modal_loop_) return false;
  setWindowModality(Qt::ApplicationModal);
  show();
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
  Place();  // the frame may be known now
}

void TForm::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // The user may drag the window; later size changes start from there.
  if (isVisible() && !(windowState() & Qt::WindowMinimized)) {
    const QRect f = frameGeometry();
    left_ = f.x();
    bottom_ = ScreenHeight() - f.y() - Height();
  }
}

}  // namespace forms
