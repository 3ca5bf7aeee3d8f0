#include "layout_dialog.h"

#include <QKeyEvent>
#include <QTimer>

namespace {

forms::TForm::Design LayoutDesign() {
  forms::TForm::Design d;
  d.caption = "Layout Configuration";
  d.border = forms::TForm::Border::Dialog;
  d.system_menu = false;
  // Not every manager lets a dialog be minimised: its close ends it too.
  d.close_action = true;
  d.minimize_button = true;
  d.maximize_button = false;
  d.width = 215;
  d.height = 179;
  d.client_sized = true;
  d.tool = true;
  d.left = 40;
  d.bottom = 300;
  return d;
}

}  // namespace

LayoutDialog::LayoutDialog(QWidget* owner, const LayoutChoices& choices)
    : forms::TForm(LayoutDesign(), owner), choices_(choices) {
  OnCreate = [this] { BuildBoxes(); };
  OnClose = [this] { StoreChoices(); };
  OnMinimize = [this] { EndOnMinimize(); };
  Create();
}

void LayoutDialog::BuildBoxes() {
  for (int i = 1; i <= kChannels; ++i) {
    auto* box = new forms::TCheckBox(this);
    boxes[i] = box;
    box->setText(kCatalogue[i].volume);
    box->resize(210, box->height());
    box->setEnabled(choices_[i].available);
    box->SetChecked(choices_[i].shown);
    box->move(1, i == 1 ? 1 : boxes[i - 1]->y() + boxes[i - 1]->height());
  }
}

void LayoutDialog::StoreChoices() {
  for (int i = 1; i <= kChannels; ++i) {
    if (choices_[i].available) choices_[i].shown = boxes[i]->Checked();
  }
}

void LayoutDialog::EndOnMinimize() {
  // Minimising is the way out of a dialog without a system menu; the close
  // is queued so that the window system finishes the minimise first.
  QTimer::singleShot(0, this, [this] { close(); });
}

void LayoutDialog::keyPressEvent(QKeyEvent* event) {
  // Some window managers offer no minimise for a dialog, and without a
  // manager there is no title bar at all: Esc always ends it.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  forms::TForm::keyPressEvent(event);
}
