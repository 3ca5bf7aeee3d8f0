// The main window: creation and destruction, the channel blocks, the popup
// menu and the layout exchange.
#include "mixer_window.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "change_watcher.h"
#include "channel_widgets.h"
#include "forms/resources.h"
#include "layout_dialog.h"
#include "velgor.h"

namespace {

constexpr int kBaseHeight = 33;
constexpr int kWindowWidth = 282;
constexpr int kStereoRows = 78;
constexpr int kMonoRows = 54;
constexpr int kSliderHeight = 25;
constexpr int kSliderWidth = forms::TTrackBar::kDefaultWidth;
constexpr int64_t kFineRange = 1000;  // up to this many steps a step is one
// How long a close waits for the watcher: one of its waits and a scan of a
// driver that answers take far less.
constexpr auto kWatcherGrace = std::chrono::seconds(2);

ProgramHalt& Halter() {
  static ProgramHalt halt;
  return halt;
}

forms::TForm::Design MainDesign() {
  forms::TForm::Design d;
  d.caption = kMainCaption;
  d.border = forms::TForm::Border::Dialog;
  d.system_menu = true;
  d.minimize_button = true;
  d.maximize_button = false;
  d.left = 14;
  d.bottom = 519;
  d.width = 239;
  d.height = 235;
  return d;
}

}  // namespace

void CorrectTop(forms::TForm& form) {
  if (form.Top() < 0) form.SetTop(1);
}

void KeepOnScreen(forms::TForm& form) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  const int below = screen ? form.Top() + form.Height() - screen->geometry().height() : 0;
  if (below > 0) form.SetTop(std::max(1, form.Top() - below));
  CorrectTop(form);
}

ProgramHalt SetProgramHalt(ProgramHalt halt) { return std::exchange(Halter(), std::move(halt)); }

MixerWindow::MixerWindow() : forms::TForm(MainDesign()) {
  background = new forms::TGradient(this, QColor(0xFF, 0xFA, 0xFA), QColor(0x70, 0x80, 0x90));
  background->OnMouseClick = [this](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
    BackgroundClicked(b, s, x, y);
  };
  menu = new forms::TPopupMenu(this);
  start_minimized_item = std::make_unique<forms::TMenuItem>(menu, "Start Minimized");
  auto_focus_item = std::make_unique<forms::TMenuItem>(menu, "Auto Focus");
  less_aggressive_item = std::make_unique<forms::TMenuItem>(menu, "Less Agressive");
  menu_separator = std::make_unique<forms::TMenuItem>(menu, QString(), true);
  layout_item = std::make_unique<forms::TMenuItem>(menu, "Layout");
  for (auto* item :
       {start_minimized_item.get(), auto_focus_item.get(), less_aggressive_item.get()}) {
    item->SetChecked(false);
  }
  start_minimized_item->OnClick = [this] { ToggleStartMinimized(); };
  auto_focus_item->OnClick = [this] { ToggleAutoFocus(); };
  less_aggressive_item->OnClick = [this] { ToggleLessAggressive(); };
  layout_item->OnClick = [this] { OpenLayoutDialog(); };
  OnCreate = [this] { StartUp(); };
  OnDestroy = [this] { ShutDown(); };
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ >= 0) {
    wake_ = new QSocketNotifier(wake_fd_, QSocketNotifier::Read, this);
    QObject::connect(wake_, &QSocketNotifier::activated, this, [this] { RunUiWork(); });
  }
}

MixerWindow::~MixerWindow() {
  Destroy();  // the handlers need this object whole
  delete wake_;
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void MixerWindow::Halt(int status) {
  halted_ = true;
  if (Halter()) {
    Halter()(status);
    return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

void MixerWindow::StartUp() {
  first_layout_ = true;
  // The window stays hidden (the minimised state) until it is complete.
  const auto version = static_cast<uint32_t>(velgor_get_version());
  if (version < REQUIRED_DRIVER_VERSION) {
    forms::ShowMessage(this, "Unsupported Velgor version! Go download new!");
    Halt(0);
    return;
  }
  channels = std::make_unique<std::array<Channel, kChannels + 1>>();
  ResolveCatalogue();
  LoadSettings();
  if (close_asked) return;  // the records are whole; the close saves them
  BuildChannelWidgets();

  watcher_ = new ChangeWatcher(this);
  watcher_->SetFreeOnTerminate(true);
  watcher_->SetPriority(forms::TThread::Priority::Normal);
  watcher_handle_ = watcher_->GetHandle();
  watcher_started_ = true;
  // The window shows the saved values: the card gets them now, not only when
  // some other change first wakes the watcher.
  watcher_->WriteRecordsToCard();
  watcher_->Resume();

  auto_focus_item->SetChecked(options.auto_focus);
  start_minimized_item->SetChecked(options.start_minimized);
  less_aggressive_item->SetChecked(options.less_aggressive);
  if (options.start_minimized) {
    Minimize();
  } else {
    Restore();
  }
}

void MixerWindow::ShutDown() {
  if (!halted_) settings_saved_ = SaveSettings();
  if (watcher_started_) {
    // The thread frees itself, maybe already gone (after a driver failure):
    // it is reached through its handle only.
    watcher_handle_.Terminate();
    // Each request to a stopped driver waits its deadline, and a scan makes
    // dozens: the settings are saved, so the close does not wait for that.
    if (!watcher_handle_.WaitFor(kWatcherGrace)) {
      watcher_stuck_ = true;
      std::fprintf(stderr,
                   "quorvane: the Velgor driver does not answer; ending without waiting for "
                   "it.\n");
      return;
    }
    watcher_ = nullptr;
    watcher_started_ = false;
  }
  for (int i = 1; channels && i <= kChannels; ++i) DestroyChannelWidgets(i);
  channels.reset();
}

void MixerWindow::BuildChannelWidgets() {
  auto& recs = *channels;
  int height = kBaseHeight;
  for (int i = 1; i <= kChannels; ++i) {
    if (recs[i].available && recs[i].shown) {
      height += recs[i].stereo_volume ? kStereoRows : kMonoRows;
    }
  }
  SetWidth(kWindowWidth);
  SetHeight(height);

  for (int i = 1; i <= kChannels; ++i) {
    Channel& e = recs[i];
    if (!e.available || !e.shown) continue;
    const bool stereo = e.stereo_volume;

    int top = first_layout_ ? 0 : 4;
    for (int j = i - 1; j >= 1; --j) {
      if (recs[j].available && recs[j].shown) {
        top = recs[j].separator->y() + (first_layout_ ? 4 : 8);
        break;
      }
    }
    e.name_label = new forms::TLabel(this);
    e.name_label->move(1, top);
    e.name_label->SetCaption(kCatalogue[i].volume);

    const auto place_slider = [&](VolumeSlider*& tb, forms::TLabel*& label, int slider_top,
                                  bool second) {
      tb = new VolumeSlider(this);
      tb->resize(tb->width(), kSliderHeight);
      tb->move(1, slider_top);
      tb->channel = static_cast<int16_t>(i);
      tb->second = second;
      label = new forms::TLabel(this);
      label->SetCaption(QString::number(tb->Position()));
      label->move(kSliderWidth + 5, tb->y() + tb->height() - 6 - label->height());
    };
    const auto position_slider = [&](VolumeSlider* tb, forms::TLabel* label, int32_t wanted) {
      tb->SetRange(range_min_, range_max_);
      // A step of one in a range of thousands (a sound server's 0..65536) is
      // too small to see or hear: such sliders move by a hundredth of it.
      if (const int64_t span = int64_t{range_max_} - range_min_; span > kFineRange) {
        tb->SetLineSize(static_cast<int>(span / 100));
        tb->SetPageSize(5 * tb->LineSize());
      }
      tb->SetPosition(wanted);
      // A wanted value outside the range: the slider's end becomes the
      // record's value and goes to the card, as a move of the slider would.
      if (wanted != tb->Position()) tb->Adopt();
      label->SetCaption(QString::number(tb->Position()));
      label->move(kSliderWidth + 5, tb->y() + tb->height() - 6 - label->height());
    };

    place_slider(e.first_slider, e.first_label, e.name_label->y() + e.name_label->height(), false);
    velgor_mixer_get_min_max(0, e.volume_id, &range_min_, &range_max_);
    position_slider(e.first_slider, e.first_label, e.first_value);

    e.off_box = new OffBox(this);
    e.off_box->resize(40, forms::TCheckBox::kDefaultHeight);
    // 16 above the slider would put the first block's box above the window.
    e.off_box->move(kSliderWidth + 30, std::max(0, e.first_slider->y() - 16));
    e.off_box->setText("Off");
    e.off_box->channel = static_cast<int16_t>(i);
    e.off_box->SetChecked(e.off);

    if (stereo) {
      place_slider(e.second_slider, e.second_label,
                   e.first_slider->y() + e.first_slider->height(), true);
      position_slider(e.second_slider, e.second_label, e.second_value);
      e.lock_button = new LockButton(this);
      e.lock_button->SetGlyphs(forms::LoadBitmap("lck"), forms::LoadBitmap("unlck"));
      e.lock_button->channel = static_cast<int16_t>(i);
      e.lock_button->SetGroupIndex(i);
      e.lock_button->SetAllowAllUp(true);
      e.lock_button->SetFlat(true);
      e.lock_button->SetShowPressed(false);
      e.lock_button->resize(18, 12);
      e.lock_button->move(kSliderWidth + 25, e.second_slider->y() - 8);
      e.lock_button->SetDown(e.locked);
    }

    e.separator = new forms::TBevel(this);
    const VolumeSlider* lowest = e.second_slider ? e.second_slider : e.first_slider;
    e.separator->setGeometry(1, lowest->y() + kSliderHeight + 5, Width(), 4);
    e.separator->raise();

    for (QWidget* w : std::initializer_list<QWidget*>{e.name_label, e.first_slider, e.first_label,
                                                      e.off_box, e.second_slider, e.second_label,
                                                      e.lock_button, e.separator}) {
      if (w) w->show();
    }
  }
}

void MixerWindow::DestroyChannelWidgets(int channel) {
  Channel& e = (*channels)[channel];
  const auto drop = [](auto*& widget) {
    delete widget;
    widget = nullptr;
  };
  drop(e.first_slider);
  drop(e.second_slider);
  drop(e.name_label);
  drop(e.first_label);
  drop(e.second_label);
  drop(e.lock_button);
  drop(e.off_box);
  drop(e.separator);
}

void MixerWindow::PostToUi(UiWork work) {
  {
    std::lock_guard lock(ui_mutex_);
    ui_queue_.push_back(work);
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  } else {
    QMetaObject::invokeMethod(this, [this] { RunUiWork(); }, Qt::QueuedConnection);
  }
}

void MixerWindow::RunUiWork() {
  if (wake_fd_ >= 0) {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  }
  std::vector<UiWork> work;
  {
    std::lock_guard lock(ui_mutex_);
    work.swap(ui_queue_);
  }
  for (const UiWork& w : work) {
    if (w.kind == UiWork::Kind::TakeOver) {
      ShowTakeOver(w.channel, w.second);
    } else {
      // The message box runs a loop of its own: started from the message
      // loop, not from within this notifier's dispatch.
      QMetaObject::invokeMethod(this, [this] { ShowDriverError(); }, Qt::QueuedConnection);
    }
  }
}

void MixerWindow::PostTakeOver(int channel, bool second) {
  PostToUi({UiWork::Kind::TakeOver, channel, second});
}

void MixerWindow::ShowTakeOver(int channel, bool second) {
  // Runs on the user-interface thread; the widgets are looked up now, so a
  // rebuild in between is never a problem.
  if (!channels) return;
  Channel& e = (*channels)[channel];
  if (!e.shown) return;
  VolumeSlider* tb = second ? e.second_slider : e.first_slider;
  forms::TLabel* label = second ? e.second_label : e.first_label;
  if (!tb || !label) return;
  // The record holds the value already, so the slider's Change does nothing.
  tb->SetPosition(second ? e.second_value.load() : e.first_value.load());
  label->SetCaption(QString::number(tb->Position()));
}

void MixerWindow::PostDriverError(int32_t result) {
  driver_error_.store(result);
  PostToUi({UiWork::Kind::DriverError, 0, false});
}

void MixerWindow::ShowDriverError() {
  if (halted_) return;
  // The watcher has ended, so the records are ours. What the user set in this
  // session is kept for the next start, as at a normal end, before the
  // message waits for a person who may never come.
  settings_saved_ = SaveSettings();
  std::fprintf(stderr,
               "quorvane: lost the Velgor driver (%d): it stopped answering or went away. "
               "%s Start velgor-driver again, then the mixer.\n",
               driver_error_.load(),
               settings_saved_ ? "The settings are saved."
                               : ("The settings were not saved: " + save_error_ + ".").c_str());
  forms::ShowMessage(this, "Velgor driver error!");
  Halt(settings_saved_ ? 0 : 1);
}

void MixerWindow::BackgroundClicked(Qt::MouseButton button, Qt::KeyboardModifiers, int x,
                                    int y) {
  if (button != Qt::LeftButton) return;
  menu->Popup(background->mapToGlobal(QPoint(x, background->height() - 1 - y)));
}

void MixerWindow::ToggleStartMinimized() {
  options.start_minimized = !options.start_minimized;
  start_minimized_item->SetChecked(options.start_minimized);
}

void MixerWindow::ToggleAutoFocus() {
  options.auto_focus = !options.auto_focus;
  auto_focus_item->SetChecked(options.auto_focus);
}

void MixerWindow::ToggleLessAggressive() {
  options.less_aggressive = !options.less_aggressive;
  less_aggressive_item->SetChecked(options.less_aggressive);
}

void MixerWindow::OpenLayoutDialog() {
  auto& recs = *channels;
  LayoutChoices choices;
  for (int i = 1; i <= kChannels; ++i) choices[i] = {recs[i].available, recs[i].shown};
  bool shown = false;
  try {
    LayoutDialog dialog(this, choices);
    shown = dialog.ShowModal();
    choices = dialog.Choices();
  } catch (...) {
    shown = false;  // released all the same; the layout stays as it was
  }
  // A manager may minimise the owner with its dialog (and keep it so); the
  // dialog was opened from the shown window, which is where the user returns.
  if (windowState() & Qt::WindowMinimized) Restore();
  if (!shown) return;
  for (int i = 1; i <= kChannels; ++i) {
    if (recs[i].available && recs[i].shown) {
      recs[i].shown = false;
      DestroyChannelWidgets(i);
    }
  }
  for (int i = 1; i <= kChannels; ++i) recs[i].shown = choices[i].shown;
  first_layout_ = false;
  BuildChannelWidgets();
  KeepOnScreen(*this);
}
