/*
 * Builds simulated cards and runs the mixer window against them through an in-process transport.
 * SetUp moves the process into a new directory and replaces the message and halt hooks by
 * recorders; Start then writes the settings, starts the transport and creates the window, in that
 * order. Tests change the card through the library and read the requests back from the transport's
 * log, so writes from a test and from the program appear there alike. WaitUntil and Pump run Qt
 * events while other threads work. TearDown destroys the window before the transport.
 */
#include "mixer_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "velgor.h"

#include <QTimer>

namespace mixertest {

using velgor::driver::Card;
using velgor::driver::ControlType;
using velgor::testing::make_card;
using velgor::testing::make_control;

// The channel number indexes the catalogue directly, so it counts from 1. Given values are passed
// on as they are and have to match the channel's width: one for mono, two for stereo.
Card MakeCard(const std::vector<ChannelSpec>& channels) {
  std::vector<velgor::driver::Control> controls;
  for (const auto& c : channels) {
    const std::string name = kCatalogue[c.no].volume;
    const std::string sw = kCatalogue[c.no].switch_name;
    const uint32_t swn = c.stereo_switch ? 2 : 1;
    if (c.has_switch) {
      controls.push_back(make_control(sw, ControlType::Boolean, swn, 0, 1,
                                      c.sw.empty() ? std::vector<int64_t>(swn, 1) : c.sw));
    }
    const uint32_t n = c.stereo ? 2 : 1;
    controls.push_back(make_control(name, ControlType::Integer, n, c.min, c.max,
                                    c.vol.empty() ? std::vector<int64_t>(n, 20) : c.vol));
  }
  // Not a channel of the catalogue; a card has at least one control.
  controls.push_back(make_control("Capture Volume", ControlType::Integer, 2, 0, 15, {8, 8}));
  return make_card("Generic", std::move(controls));
}

Card NineChannels(bool stereo) {
  std::vector<ChannelSpec> specs;
  for (int i = 1; i <= kChannels; ++i) specs.push_back({.no = i, .stereo = stereo});
  return MakeCard(specs);
}

std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << "{numid " << w.numid << ": " << w.v0 << ", " << w.v1 << "}";
}

void MixerTest::SetUp() {
  // The lock buttons ask for their pictures by name, so these are registered before a window
  // exists.
  RegisterLockGlyphs();
  char tmpl[] = "/tmp/quorvane-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The directory belongs to the whole process, so the old one is kept for TearDown to return to.
  old_cwd_ = cwd;
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // The recorders hold a pointer to this fixture, so the previous hooks are kept and put back
  // before it is destroyed.
  old_presenter_ = forms::SetMessagePresenter(
      [this](QWidget*, const QString& text) { messages_.push_back(text); });
  old_halt_ = SetProgramHalt([this](int status) { halts_.push_back(status); });
}

void MixerTest::TearDown() {
  // The window goes first because its work needs the transport, and the recorders stay until both
  // are gone. The checks for empty names further down cover a SetUp that stopped half-way.
  form_.reset();
  transport_.reset();
  forms::SetMessagePresenter(old_presenter_);
  SetProgramHalt(old_halt_);
  if (!old_cwd_.empty()) (void)chdir(old_cwd_.c_str());
  if (!dir_.empty()) std::system(("chmod -R u+w " + dir_ + "; rm -rf " + dir_).c_str());
}

// The settings have to be on disk and the fault set before Create, which reads the one and starts
// waiting on the other. Without a text, a file left by an earlier Start stays. A failed assertion
// leaves this function but not the calling test.
void MixerTest::Start(const Card& card, std::optional<std::string> ini, bool quiet) {
  if (ini) std::ofstream(dir_ + "/Quorvane.ini") << *ini;
  velgor::driver::Config config;
  config.cards = {card};
  transport_ = std::make_unique<velgor::testing::InProcessTransport>(std::move(config));
  ASSERT_EQ(transport_->startup_result(), 0);
  if (quiet) {
    transport_->host().set_fault(REQ_MIXER_WAIT,
                                 {velgor::driver::FaultKind::Result, VELGOR_ETIMEDOUT});
  }
  form_ = std::make_unique<MixerWindow>();
  form_->Create();
  form_->Present();
}

void MixerTest::Close() {
  form_->close();
  form_.reset();
}

int32_t MixerTest::CardValue(const char* name, int index) {
  return velgor_mixer_get_value_by_name(0, name, index, 0);
}

void MixerTest::SetCard(const char* name, int32_t value, int index) {
  ASSERT_EQ(velgor_mixer_put_value_by_name(0, name, value, index, 0), 0) << name;
}

int32_t MixerTest::Id(const char* name) { return velgor_get_id_by_name(0, name, 0); }

std::vector<Write> MixerTest::Writes() {
  std::vector<Write> out;
  for (const auto& r : transport_->sent()) {
    if (r.code != REQ_PUT_CTL_VALUE) continue;
    EXPECT_GE(r.data.size(), sizeof(snd_ctl_elem_value));
    // A short request is reported by the check above and then skipped, so the copy does not read
    // past its end.
    if (r.data.size() < sizeof(snd_ctl_elem_value)) continue;
    snd_ctl_elem_value v;
    std::memcpy(&v, r.data.data(), sizeof v);
    out.push_back({v.id.numid, v.value.integer[0], v.value.integer[1]});
  }
  return out;
}

// The condition is tested before the clock, so one that already holds succeeds without handling
// events. The short sleep leaves time to the watcher.
bool MixerTest::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void MixerTest::Pump(std::chrono::milliseconds for_how_long) {
  const auto end = std::chrono::steady_clock::now() + for_how_long;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void MixerTest::RunLayout(const std::function<void(LayoutDialog&)>& act, LayoutEnd end) {
  bool seen = false;
  // OpenLayoutDialog returns after the dialog has ended, so this work is queued first and runs
  // from the dialog's own event loop. The captured locals are still alive then.
  QTimer::singleShot(0, form_.get(), [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* dialog = dynamic_cast<LayoutDialog*>(w);
      if (!dialog || !dialog->isVisible()) continue;
      seen = true;
      act(*dialog);
      switch (end) {
        case LayoutEnd::Close: dialog->close(); break;
        case LayoutEnd::MinimizeWithOwner: form_->showMinimized(); [[fallthrough]];
        case LayoutEnd::Minimize: dialog->showMinimized(); break;
        case LayoutEnd::Escape: QTest::keyClick(dialog, Qt::Key_Escape); break;
      }
    }
  });
  form_->OpenLayoutDialog();
  EXPECT_TRUE(seen) << "the layout dialog was not shown";
}

std::string MixerTest::IniText() const {
  std::ifstream in(dir_ + "/Quorvane.ini");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace mixertest
