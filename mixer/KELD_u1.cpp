// The main window: creation and destruction, control creation, the popup
// menu and the layout exchange.
#include "KELD_u1.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSocketNotifier>

#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "forms/resources.h"
#include "velgor.h"

std::array<TStereo, kChannels + 1> Stereo;
const std::array<bool, kChannels + 1> DefDraw = {false, true, true, true, true,
                                                 true,  true, true, true, true};
std::atomic<bool> StartMinimized{false};
std::atomic<bool> AutoFocus{true};
std::atomic<bool> LessAgression{false};
bool FirstLayout = true;
int32_t VolMin = 0, VolMax = 0, ValCount = 0;
TKELDFrm* KELDFrm = nullptr;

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

TKELDFrm::TKELDFrm() : forms::TForm(MainDesign()) {
  KELDFrm = this;
  Gradient1 = new forms::TGradient(this, QColor(0xFF, 0xFA, 0xFA), QColor(0x70, 0x80, 0x90));
  Gradient1->OnMouseClick = [this](Qt::MouseButton b, Qt::KeyboardModifiers s, int x, int y) {
    Gradient1OnMouseClick(b, s, x, y);
  };
  PMenu = new forms::TPopupMenu(this);
  MI_sm = std::make_unique<forms::TMenuItem>(PMenu, "Start Minimized");
  MI_af = std::make_unique<forms::TMenuItem>(PMenu, "Auto Focus");
  MI_la = std::make_unique<forms::TMenuItem>(PMenu, "Less Agressive");
  MI_cfg = std::make_unique<forms::TMenuItem>(PMenu, QString(), true);
  MI_layout = std::make_unique<forms::TMenuItem>(PMenu, "Layout");
  for (auto* item : {MI_sm.get(), MI_af.get(), MI_la.get()}) item->SetChecked(false);
  MI_sm->OnClick = [this] { MI_smOnClick(); };
  MI_af->OnClick = [this] { MI_afOnClick(); };
  MI_la->OnClick = [this] { MI_laOnClick(); };
  MI_layout->OnClick = [this] { MI_layoutOnClick(); };
  OnCreate = [this] { KELDFrmOnCreate(); };
  OnDestroy = [this] { KELDFrmOnDestroy(); };
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ >= 0) {
    wake_ = new QSocketNotifier(wake_fd_, QSocketNotifier::Read, this);
    QObject::connect(wake_, &QSocketNotifier::activated, this, [this] { RunUiWork(); });
  }
}

TKELDFrm::~TKELDFrm() {
  Destroy();  // the handlers need this object whole
  delete wake_;
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (KELDFrm == this) KELDFrm = nullptr;
}

void TKELDFrm::Halt(int status) {
  halted_ = true;
  if (Halter()) {
    Halter()(status);
    return;
  }
  std::fflush(nullptr);
  ::_exit(status);
}

void TKELDFrm::KELDFrmOnCreate() {
  FirstLayout = true;
  // The window stays hidden (the minimised state) until it is complete.
  const auto version = static_cast<uint32_t>(velgor_get_version());
  if (version < REQUIRED_DRIVER_VERSION) {
    forms::ShowMessage(this, "Unsupported Velgor version! Go download new!");
    Halt(0);
    return;
  }
  EqCtls = std::make_unique<std::array<TEqCtl, kChannels + 1>>();
  for (auto& s : Stereo) {
    s.Sw = false;
    s.Vol = false;
  }
  ResolveCatalogue();
  LoadSettings();
  if (CloseAsked) return;  // the records are whole; the close saves them
  CreateCtls();

  AgrThread = new TAgrValThread(this);
  AgrThread->SetFreeOnTerminate(true);
  AgrThread->SetPriority(forms::TThread::Priority::Normal);
  agr_handle_ = AgrThread->GetHandle();
  agr_started_ = true;
  AgrThread->Resume();

  MI_af->SetChecked(AutoFocus);
  MI_sm->SetChecked(StartMinimized);
  MI_la->SetChecked(LessAgression);
  if (StartMinimized) {
    Minimize();
  } else {
    Restore();
  }
}

void TKELDFrm::KELDFrmOnDestroy() {
  if (!halted_) settings_saved_ = SaveSettings();
  if (agr_started_) {
    // The thread frees itself, maybe already gone (after a driver failure):
    // it is reached through its handle only.
    agr_handle_.Terminate();
    // Each request to a stopped driver waits its deadline, and a scan makes
    // dozens: the settings are saved, so the close does not wait for that.
    if (!agr_handle_.WaitFor(kWatcherGrace)) {
      watcher_stuck_ = true;
      std::fprintf(stderr,
                   "quorvane: the Velgor driver does not answer; ending without waiting for "
                   "it.\n");
      return;
    }
    AgrThread = nullptr;
    agr_started_ = false;
  }
  for (int i = 1; EqCtls && i <= kChannels; ++i) DestroyChannelWidgets(i);
  EqCtls.reset();
}

void TKELDFrm::CreateCtls() {
  auto& recs = *EqCtls;
  int height = kBaseHeight;
  for (int i = 1; i <= kChannels; ++i) {
    if (recs[i].Avail && recs[i].Draw) height += Stereo[i].Vol ? kStereoRows : kMonoRows;
  }
  SetWidth(kWindowWidth);
  SetHeight(height);

  for (int i = 1; i <= kChannels; ++i) {
    TEqCtl& e = recs[i];
    if (!e.Avail || !e.Draw) continue;
    const bool stereo = Stereo[i].Vol;

    int top = FirstLayout ? 0 : 4;
    for (int j = i - 1; j >= 1; --j) {
      if (recs[j].Avail && recs[j].Draw) {
        top = recs[j].Bvl->y() + (FirstLayout ? 4 : 8);
        break;
      }
    }
    e.NameLbl = new forms::TLabel(this);
    e.NameLbl->move(1, top);
    e.NameLbl->SetCaption(CtlNames[i].Vol);

    const auto place_slider = [&](TTB*& tb, forms::TLabel*& label, int slider_top, bool second) {
      tb = new TTB(this);
      tb->resize(tb->width(), kSliderHeight);
      tb->move(1, slider_top);
      tb->CtlID = static_cast<int16_t>(i);
      tb->SecondVal = second;
      label = new forms::TLabel(this);
      label->SetCaption(QString::number(tb->Position()));
      label->move(kSliderWidth + 5, tb->y() + tb->height() - 6 - label->height());
    };
    const auto position_slider = [&](TTB* tb, forms::TLabel* label, int32_t wanted) {
      tb->SetRange(VolMin, VolMax);
      // A step of one in a range of thousands (a sound server's 0..65536) is
      // too small to see or hear: such sliders move by a hundredth of it.
      if (const int64_t span = int64_t{VolMax} - VolMin; span > kFineRange) {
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

    place_slider(e.TB1, e.ValLbl1, e.NameLbl->y() + e.NameLbl->height(), false);
    velgor_mixer_get_min_max(0, e.VolID, &VolMin, &VolMax);
    position_slider(e.TB1, e.ValLbl1, e.Val1);

    e.CB = new TCB(this);
    e.CB->resize(40, forms::TCheckBox::kDefaultHeight);
    e.CB->move(kSliderWidth + 30, e.TB1->y() - 16);
    e.CB->setText("Off");
    e.CB->CtlID = static_cast<int16_t>(i);
    e.CB->SetChecked(e.Off);

    if (stereo) {
      place_slider(e.TB2, e.ValLbl2, e.TB1->y() + e.TB1->height(), true);
      position_slider(e.TB2, e.ValLbl2, e.Val2);
      e.LockBtn = new TGBtn(this);
      e.LockBtn->SetGlyphs(forms::LoadBitmap("lck"), forms::LoadBitmap("unlck"));
      e.LockBtn->CtlID = static_cast<int16_t>(i);
      e.LockBtn->SetGroupIndex(i);
      e.LockBtn->SetAllowAllUp(true);
      e.LockBtn->SetFlat(true);
      e.LockBtn->SetShowPressed(false);
      e.LockBtn->resize(18, 12);
      e.LockBtn->move(kSliderWidth + 25, e.TB2->y() - 8);
      e.LockBtn->SetDown(e.Lock);
    }

    e.Bvl = new forms::TBevel(this);
    e.Bvl->setGeometry(1, (e.TB2 ? e.TB2 : e.TB1)->y() + kSliderHeight + 5, Width(), 4);
    e.Bvl->raise();

    for (QWidget* w : std::initializer_list<QWidget*>{e.NameLbl, e.TB1, e.ValLbl1, e.CB, e.TB2,
                                                      e.ValLbl2, e.LockBtn, e.Bvl}) {
      if (w) w->show();
    }
  }
}

void TKELDFrm::DestroyChannelWidgets(int channel) {
  TEqCtl& e = (*EqCtls)[channel];
  const auto drop = [](auto*& widget) {
    delete widget;
    widget = nullptr;
  };
  drop(e.TB1);
  drop(e.TB2);
  drop(e.NameLbl);
  drop(e.ValLbl1);
  drop(e.ValLbl2);
  drop(e.LockBtn);
  drop(e.CB);
  drop(e.Bvl);
}

void TKELDFrm::PostToUi(UiWork work) {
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

void TKELDFrm::RunUiWork() {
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

void TKELDFrm::PostTakeOver(int channel, bool second) {
  PostToUi({UiWork::Kind::TakeOver, channel, second});
}

void TKELDFrm::ShowTakeOver(int channel, bool second) {
  // Runs on the user-interface thread; the widgets are looked up now, so a
  // rebuild in between is never a problem.
  if (!EqCtls) return;
  TEqCtl& e = (*EqCtls)[channel];
  if (!e.Draw) return;
  TTB* tb = second ? e.TB2 : e.TB1;
  forms::TLabel* label = second ? e.ValLbl2 : e.ValLbl1;
  if (!tb || !label) return;
  // The record holds the value already, so the slider's Change does nothing.
  tb->SetPosition(second ? e.Val2.load() : e.Val1.load());
  label->SetCaption(QString::number(tb->Position()));
}

void TKELDFrm::PostDriverError(int32_t result) {
  driver_error_.store(result);
  PostToUi({UiWork::Kind::DriverError, 0, false});
}

void TKELDFrm::ShowDriverError() {
  if (halted_) return;
  std::fprintf(stderr,
               "quorvane: lost the Velgor driver (%d): it stopped answering or went away. "
               "The settings stay as they were saved last. Start velgor-driver again, then "
               "the mixer.\n",
               driver_error_.load());
  forms::ShowMessage(this, "Velgor driver error!");
  Halt(0);
}

void TKELDFrm::Gradient1OnMouseClick(Qt::MouseButton button, Qt::KeyboardModifiers,
                                     int x, int y) {
  if (button != Qt::LeftButton) return;
  // x and y count from the panel's bottom-left corner.
  PMenu->Popup(Gradient1->mapToGlobal(QPoint(x, Gradient1->height() - 1 - y)));
}

void TKELDFrm::MI_smOnClick() {
  StartMinimized = !StartMinimized;
  MI_sm->SetChecked(StartMinimized);
}

void TKELDFrm::MI_afOnClick() {
  AutoFocus = !AutoFocus;
  MI_af->SetChecked(AutoFocus);
}

void TKELDFrm::MI_laOnClick() {
  LessAgression = !LessAgression;
  MI_la->SetChecked(LessAgression);
}

void TKELDFrm::MI_layoutOnClick() {
  auto& recs = *EqCtls;
  for (int i = 1; i <= kChannels; ++i) LCfgTab[i] = {recs[i].Avail, recs[i].Draw};
  bool shown = false;
  try {
    TLCfgFrm dialog(this);
    shown = dialog.ShowModal();
  } catch (...) {
    shown = false;  // released all the same; the layout stays as it was
  }
  if (!shown) return;
  for (int i = 1; i <= kChannels; ++i) {
    if (recs[i].Avail && recs[i].Draw) {
      recs[i].Draw = false;
      DestroyChannelWidgets(i);
    }
  }
  for (int i = 1; i <= kChannels; ++i) recs[i].Draw = LCfgTab[i].Draw;
  FirstLayout = false;
  CreateCtls();
  KeepOnScreen(*this);
}
