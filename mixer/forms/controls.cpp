#include "forms/controls.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QScreen>

#include <algorithm>

namespace forms {

// ---- TLabel ----------------------------------------------------------------

TLabel::TLabel(QWidget* owner) : QLabel(owner) {}

void TLabel::SetCaption(const QString& caption) {
  setText(caption);
  adjustSize();
}

// ---- TTrackBar -------------------------------------------------------------

namespace {
constexpr int kThumbWidth = 10;
constexpr int kMargin = kThumbWidth / 2 + 1;
}  // namespace

TTrackBar::TTrackBar(QWidget* owner) : QWidget(owner) {
  resize(kDefaultWidth, kDefaultHeight);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);  // MouseMove sees the pointer without a button too
}

int TTrackBar::Clamp(int value) const {
  // A range given upside down counts as the single value Min.
  return std::clamp(value, min_, std::max(min_, max_));
}

void TTrackBar::SetPosition(int position) {
  const int p = Clamp(position);
  if (p == position_) return;
  position_ = p;
  update();
  Change();
}

void TTrackBar::SetMin(int min) { SetRange(min, max_); }
void TTrackBar::SetMax(int max) { SetRange(min_, max); }

void TTrackBar::SetRange(int min, int max) {
  min_ = min;
  max_ = max;
  position_ = Clamp(position_);
  update();
}

void TTrackBar::StepTo(int target) { SetPosition(target); }

void TTrackBar::ScanEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Right: StepTo(position_ + line_size_); break;
    case Qt::Key_Left: StepTo(position_ - line_size_); break;
    case Qt::Key_PageUp: StepTo(position_ + page_size_); break;
    case Qt::Key_PageDown: StepTo(position_ - page_size_); break;
    case Qt::Key_Home: StepTo(min_); break;
    case Qt::Key_End: StepTo(max_); break;
    default: event->ignore(); return;
  }
  event->accept();
}

void TTrackBar::keyPressEvent(QKeyEvent* event) { ScanEvent(event); }

QRect TTrackBar::Groove() const {
  return {kMargin, height() / 2 - 2, std::max(1, width() - 2 * kMargin), 4};
}

// Spans in 64 bits: a range may be any two 32-bit numbers.
int64_t TTrackBar::Span() const { return std::max<int64_t>(0, int64_t{max_} - min_); }

QRect TTrackBar::Thumb() const {
  const QRect g = Groove();
  const int64_t span = std::max<int64_t>(1, Span());
  const auto x = static_cast<int>(g.left() + (int64_t{position_} - min_) * g.width() / span);
  return {x - kThumbWidth / 2, 2, kThumbWidth, height() - 8};
}

int TTrackBar::ValueAt(int x) const {
  const QRect g = Groove();
  const int64_t offset = std::clamp(x - g.left(), 0, g.width());
  // Rounded to the nearest value so that a drag passes every value once.
  return static_cast<int>(min_ + (offset * Span() + g.width() / 2) / g.width());
}

void TTrackBar::MouseMove(QMouseEvent* event) {
  if (!dragging_) return;
  const int target = Clamp(ValueAt(static_cast<int>(event->position().x()) - drag_offset_));
  // Every value between old and new position is passed, as the thumb does,
  // while each value has a pixel of its own; in a wider range the thumb
  // passes a pixel's worth of values at a time and goes there at once.
  if (Span() > Groove().width()) {
    SetPosition(target);
    return;
  }
  while (position_ != target) {
    const int before = position_;
    SetPosition(position_ + (target > position_ ? 1 : -1));
    if (position_ == before) break;
  }
}

void TTrackBar::mouseMoveEvent(QMouseEvent* event) { MouseMove(event); }

void TTrackBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  const int x = static_cast<int>(event->position().x());
  const QRect thumb = Thumb();
  if (thumb.adjusted(-1, 0, 1, 0).contains(x, thumb.center().y())) {
    dragging_ = true;
    drag_offset_ = x - thumb.center().x();
  } else {
    StepTo(position_ + (x > thumb.center().x() ? page_size_ : -page_size_));
  }
}

void TTrackBar::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) dragging_ = false;
}

void TTrackBar::wheelEvent(QWheelEvent* event) {
  constexpr int kNotch = 120;  // a notch of a mouse wheel, in eighths of a degree
  const QPoint d = event->angleDelta();
  // Fine-grained wheels and touchpads send parts of a notch.
  wheel_rest_ += d.y() != 0 ? d.y() : d.x();
  for (; wheel_rest_ >= kNotch; wheel_rest_ -= kNotch) StepTo(position_ + line_size_);
  for (; wheel_rest_ <= -kNotch; wheel_rest_ += kNotch) StepTo(position_ - line_size_);
  event->accept();
}

void TTrackBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect g = Groove();
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.setBrush(QColor(0xff, 0xff, 0xff));
  p.drawRect(g.adjusted(0, 0, -1, -1));
  // Ticks at the ends and in the middle.
  p.setPen(QColor(0x40, 0x40, 0x40));
  for (int x : {g.left(), g.center().x(), g.right()}) p.drawLine(x, height() - 4, x, height() - 2);
  const QRect t = Thumb();
  p.setPen(hasFocus() ? QColor(0, 0, 0x80) : QColor(0x40, 0x40, 0x40));
  p.setBrush(QColor(0xc0, 0xc0, 0xc0));
  p.drawRect(t.adjusted(0, 0, -1, -1));
  p.setPen(QColor(0xff, 0xff, 0xff));
  p.drawLine(t.left() + 1, t.top() + 1, t.left() + 1, t.bottom() - 1);
}

// ---- TCheckBox -------------------------------------------------------------

TCheckBox::TCheckBox(QWidget* owner) : QCheckBox(owner) {
  resize(width(), kDefaultHeight);
}

// ---- TGlyphButton ----------------------------------------------------------

TGlyphButton::TGlyphButton(QWidget* owner) : QWidget(owner) { setFocusPolicy(Qt::TabFocus); }

void TGlyphButton::SetDown(bool down) {
  if (down_ == down) return;
  down_ = down;
  update();
}

void TGlyphButton::SetGlyphs(const QPixmap& down, const QPixmap& up) {
  glyph_down_ = down;
  glyph_up_ = up;
  update();
}

void TGlyphButton::Click() {
  if (allow_all_up_ || group_index_ == 0) {
    SetDown(!down_);
    return;
  }
  if (down_) return;  // the group keeps one button down
  if (parentWidget()) {
    for (auto* other : parentWidget()->findChildren<TGlyphButton*>(Qt::FindDirectChildrenOnly)) {
      if (other != this && other->group_index_ == group_index_) other->SetDown(false);
    }
  }
  SetDown(true);
}

void TGlyphButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  update();
}

void TGlyphButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  update();
  if (rect().contains(event->position().toPoint())) Click();
}

void TGlyphButton::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space) {
    Click();
    event->accept();
    return;
  }
  event->ignore();
}

void TGlyphButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const bool sunken = show_pressed_ && (pressed_ || down_);
  if (!flat_) {
    p.setPen(sunken ? QColor(0x40, 0x40, 0x40) : QColor(0xff, 0xff, 0xff));
    p.drawLine(0, 0, width() - 1, 0);
    p.drawLine(0, 0, 0, height() - 1);
    p.setPen(sunken ? QColor(0xff, 0xff, 0xff) : QColor(0x40, 0x40, 0x40));
    p.drawLine(width() - 1, 0, width() - 1, height() - 1);
    p.drawLine(0, height() - 1, width() - 1, height() - 1);
  }
  const QPixmap& g = down_ ? glyph_down_ : glyph_up_;
  if (!g.isNull()) {
    const int shift = sunken ? 1 : 0;
    p.drawPixmap((width() - g.width()) / 2 + shift, (height() - g.height()) / 2 + shift, g);
  }
}

// ---- TBevel ----------------------------------------------------------------

TBevel::TBevel(QWidget* owner) : QFrame(owner) {
  setFrameShape(QFrame::HLine);
  setFrameShadow(QFrame::Sunken);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

// ---- TGradient -------------------------------------------------------------

TGradient::TGradient(QWidget* owner, QColor start, QColor end)
    : QWidget(owner), start_(start), end_(end) {
  if (owner) {
    setGeometry(owner->rect());
    owner->installEventFilter(this);
  }
  lower();
}

QColor TGradient::ColumnColour(QColor start, QColor end, int x, int width) {
  if (width <= 1) return start;
  const auto mix = [&](int a, int b) { return a + (b - a) * x / (width - 1); };
  return QColor(mix(start.red(), end.red()), mix(start.green(), end.green()),
                mix(start.blue(), end.blue()));
}

bool TGradient::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());  // aligned to the whole client area
  }
  return false;
}

void TGradient::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRect r = event->rect();
  for (int x = r.left(); x <= r.right(); ++x) {
    p.setPen(ColumnColour(start_, end_, x, width()));
    p.drawLine(x, r.top(), x, r.bottom());
  }
}

void TGradient::mouseReleaseEvent(QMouseEvent* event) {
  if (!rect().contains(event->position().toPoint())) return;
  if (OnMouseClick) {
    const QPoint at = event->position().toPoint();
    OnMouseClick(event->button(), event->modifiers(), at.x(), height() - 1 - at.y());
  }
}

// ---- TMenuItem / TPopupMenu ------------------------------------------------

TMenuItem::TMenuItem(QMenu* menu, const QString& caption, bool separator)
    : action_(separator ? menu->addSeparator() : menu->addAction(caption)) {
  QObject::connect(action_, &QAction::triggered, action_, [this] {
    if (OnClick) OnClick();
  });
}

bool TMenuItem::Checked() const { return action_->isChecked(); }

void TMenuItem::SetChecked(bool checked) {
  action_->setCheckable(true);
  action_->setChecked(checked);
}

TPopupMenu::TPopupMenu(QWidget* owner) : QMenu(owner) {}

void TPopupMenu::Popup(QPoint global) {
  // Beside the pointer, not under it: a manager whose focus follows the
  // pointer moves the focus away when the pointer lands in a new window
  // before the menu holds the pointer, and Qt then closes the menu at once.
  // QMenu keeps it on the screen.
  popup(global + kOffset);
}

}  // namespace forms
