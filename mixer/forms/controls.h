// The controls the program's windows are built from: label, track bar,
// check box, glyph button, bevel, gradient panel and popup menu.
#pragma once

#include <QCheckBox>
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <functional>

namespace forms {

// A label that sizes itself to its caption.
class TLabel : public QLabel {
 public:
  explicit TLabel(QWidget* owner);
  void SetCaption(const QString& caption);
};

// A horizontal track bar, drawn by itself. Setting Position clamps into
// Min..Max, does nothing when the clamped value equals the position, and
// otherwise stores it, redraws and calls Change. Setting the range clamps the
// position silently (no Change).
class TTrackBar : public QWidget {
 public:
  static constexpr int kDefaultWidth = 200;
  static constexpr int kDefaultHeight = 25;

  explicit TTrackBar(QWidget* owner);

  int Position() const { return position_; }
  int Min() const { return min_; }
  int Max() const { return max_; }
  int LineSize() const { return line_size_; }
  int PageSize() const { return page_size_; }
  bool Horizontal() const { return true; }
  void SetPosition(int position);
  void SetMin(int min);
  void SetMax(int max);
  void SetRange(int min, int max);
  void SetLineSize(int size) { line_size_ = size; }
  void SetPageSize(int size) { page_size_ = size; }
  // Where the thumb is drawn for the current position.
  QRect Thumb() const;

 protected:
  // Called after every change of the position.
  virtual void Change() {}
  // A key reached the track bar: Left/Right move by LineSize, Page Down/Up
  // by PageSize, Home/End to the ends. Up and Down are not handled here.
  virtual void ScanEvent(QKeyEvent* event);
  // The pointer moved over the track bar; while the thumb is dragged this
  // moves the position through every value that the thumb passes.
  virtual void MouseMove(QMouseEvent* event);

  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // One LineSize per notch of the wheel (up or right: larger), each a
  // position change of its own, as an arrow key is.
  void wheelEvent(QWheelEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  int Clamp(int value) const;
  int64_t Span() const;
  QRect Groove() const;
  int ValueAt(int x) const;
  void StepTo(int target);

  int position_ = 0;
  int min_ = 0;
  int max_ = 10;
  int line_size_ = 1;
  int page_size_ = 5;
  bool dragging_ = false;
  int drag_offset_ = 0;
  int wheel_rest_ = 0;  // eighths of a degree short of a whole notch
};

// A check box whose toggling runs through the overridable Click.
class TCheckBox : public QCheckBox {
 public:
  static constexpr int kDefaultHeight = 20;
  explicit TCheckBox(QWidget* owner);
  bool Checked() const { return isChecked(); }
  // Not a click: Click does not run.
  void SetChecked(bool checked) { setChecked(checked); }

 protected:
  // Runs for each click of the user; the base toggles the check mark.
  virtual void Click() { setChecked(!isChecked()); }
  void nextCheckState() override { Click(); }
};

// A speed button with one glyph for its down state and one for its up state.
class TGlyphButton : public QWidget {
 public:
  explicit TGlyphButton(QWidget* owner);

  bool Down() const { return down_; }
  // Not a click: Click does not run.
  void SetDown(bool down);
  int GroupIndex() const { return group_index_; }
  void SetGroupIndex(int index) { group_index_ = index; }
  void SetAllowAllUp(bool allow) { allow_all_up_ = allow; }
  void SetGlyphs(const QPixmap& down, const QPixmap& up);
  void SetFlat(bool flat) { flat_ = flat; update(); }
  void SetShowPressed(bool show) { show_pressed_ = show; }

 protected:
  // Runs for each click of the user. The base flips Down when the button is
  // a toggle (a group of its own that allows all up); otherwise it goes down
  // and its group's other buttons go up.
  virtual void Click();

  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool down_ = false;
  bool pressed_ = false;
  int group_index_ = 0;
  bool allow_all_up_ = false;
  bool flat_ = false;
  bool show_pressed_ = true;
  QPixmap glyph_down_;
  QPixmap glyph_up_;
};

// A horizontal separator line.
class TBevel : public QFrame {
 public:
  explicit TBevel(QWidget* owner);
};

// A panel painted as a horizontal linear gradient, one colour step per
// pixel column, that fills its owner's client area. Clicks report the
// position from the panel's bottom-left corner (Y grows upward).
class TGradient : public QWidget {
 public:
  TGradient(QWidget* owner, QColor start, QColor end);
  // Colour of pixel column x of a panel `width` wide.
  static QColor ColumnColour(QColor start, QColor end, int x, int width);
  std::function<void(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y)>
      OnMouseClick;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QColor start_;
  QColor end_;
};

// A popup menu item: a caption with an optional check mark, or a separator.
class TMenuItem {
 public:
  TMenuItem(QMenu* menu, const QString& caption, bool separator = false);
  bool Checked() const;
  void SetChecked(bool checked);
  QAction* Action() const { return action_; }
  std::function<void()> OnClick;

 private:
  QAction* action_;
};

class TPopupMenu : public QMenu {
 public:
  explicit TPopupMenu(QWidget* owner);
  // Opens at a point of the screen (Qt's coordinates, top-left origin),
  // its corner kOffset from it, kept inside the screen.
  void Popup(QPoint global);
  static constexpr QPoint kOffset{1, 1};
};

}  // namespace forms
