// The mixer program's window, widgets, settings, watcher, layout dialog and
// menu against the driver core in the same process.
#include <QKeyEvent>
#include <QWheelEvent>
#include <QMenu>
#include <QTest>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>

#include "forms/resources.h"
#include "icon.h"
#include "mixer_fixture.h"
#include "velgor.h"

namespace mixertest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using velgor::driver::Fault;
using velgor::driver::FaultKind;

// The entries keep their order and are written as they stand, so a value may hold blanks, letters
// or a NUL for the tests of bad input.
std::string Ini(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string s = "[Quorvane]\n";
  for (const auto& [k, v] : entries) s += k + "=" + v + "\n";
  return s;
}

// Settings for Master (stereo) with values, lock and the options.
std::string MasterIni(int v1, int v2, bool lock, bool less = false) {
  // The switch entry holds the state of the Off box and not the card's value, so 0 leaves the
  // channel audible. The spelling of the last key is the program's own and has to match it.
  return Ini({{"Master Playback Switch", "0"},
              {"Master Playback Volume", std::to_string(v1)},
              {"Master Playback Volume draw", "1"},
              {"Master Playback Volume2", std::to_string(v2)},
              {"Master Playback Volume lock", lock ? "1" : "0"},
              {"LessAgression", less ? "1" : "0"}});
}

const QString kLoadMessage = "Unable to load .ini file! Using current values..";

using MainWindow = MixerTest;

// ---- window and control creation -----------------------------------------

TEST_F(MainWindow, HeightFollowsTheShownChannels) {
  // An empty window is 33 high, and a channel adds 78 if it is stereo and 54 if it is mono. The
  // built-in card thus gives 33 + 468 + 162 = 663. A volume without a switch does not count as a
  // channel, so the last card gives 33 + 78 = 111.
  const struct {
    const char* what;
    velgor::driver::Card card;
    int height;
    std::vector<int> shown;
  } cases[] = {
      {"all stereo", NineChannels(true), 33 + 9 * 78, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"all mono", NineChannels(false), 33 + 9 * 54, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"built-in card", velgor::driver::default_card(), 33 + 6 * 78 + 3 * 54,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"empty card", MakeCard({}), 33, {}},
      {"volume without switch", MakeCard({{.no = 1}, {.no = 7, .has_switch = false}}), 33 + 78,
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(c.card);
    EXPECT_EQ(form_->windowTitle(), "Velgor mixer PM");
    EXPECT_FALSE(form_->windowFlags() & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form_->minimumSize(), form_->maximumSize());  // fixed size
    EXPECT_EQ(form_->Width(), 282);
    EXPECT_EQ(form_->Height(), c.height);
    for (int i = 1; i <= kChannels; ++i) {
      const bool shown = std::find(c.shown.begin(), c.shown.end(), i) != c.shown.end();
      // The second slider, its label and the lock button exist for shown stereo channels alone, so
      // the other channels have to leave those pointers null.
      const bool stereo = shown && Rec(i).stereo_volume;
      EXPECT_EQ(Rec(i).available.load(), shown) << i;
      EXPECT_EQ(Rec(i).first_slider != nullptr, shown) << i;
      EXPECT_EQ(Rec(i).off_box != nullptr, shown) << i;
      EXPECT_EQ(Rec(i).separator != nullptr, shown) << i;
      EXPECT_EQ(Rec(i).second_slider != nullptr, stereo) << i;
      EXPECT_EQ(Rec(i).lock_button != nullptr, stereo) << i;
      EXPECT_EQ(Rec(i).second_label != nullptr, stereo) << i;
    }
    // The first run finds no settings: the message comes once (if a channel
    // exists), and the load leaves an empty settings file behind.
    EXPECT_EQ(messages_.size(), c.shown.empty() ? 0u : 1u);
    // The error code tells an empty file from a missing one, and both the size and the code are
    // checked.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size("Quorvane.ini", ec), 0u);
    EXPECT_FALSE(ec) << ec.message();
    // The window is destroyed while its driver is still there. Messages and settings are cleared
    // after that, so the next card meets a first run as well.
    form_.reset();
    transport_.reset();
    messages_.clear();
    std::remove("Quorvane.ini");
  }
}

TEST_F(MainWindow, GeometryOfTheWidgetsInFirstBuildAndRebuild) {
  Start(velgor::driver::default_card());
  // The checks are kept in one place so that they hold for the first build and for the rebuild.
  // They measure from the block's own label and slider and do not depend on where the block
  // starts.
  const auto check_block = [&](int i) {
    SCOPED_TRACE(i);
    Channel& e = Rec(i);
    EXPECT_EQ(e.name_label->x(), 1);
    EXPECT_EQ(e.name_label->text(), kCatalogue[i].volume);
    EXPECT_EQ(e.first_slider->geometry(),
              QRect(1, e.name_label->y() + e.name_label->height(), 200, 25));
    EXPECT_EQ(e.first_label->x(), 205);
    // QRect's bottom is the last row inside it, hence the + 1 on both sides to compare edges. The
    // value label ends 6 above the slider's lower edge.
    EXPECT_EQ(e.first_label->geometry().bottom() + 1, e.first_slider->geometry().bottom() + 1 - 6);
    // 16 above the slider, but never above the window: the first block's box
    // would lose its top rows.
    EXPECT_EQ(e.off_box->geometry(),
              QRect(230, std::max(0, e.first_slider->y() - 16), 40, 20));
    EXPECT_TRUE(form_->rect().contains(e.off_box->geometry())) << e.off_box->y();
    EXPECT_EQ(e.off_box->text(), "Off");
    // The separator hangs 30 below the top of the lowest slider, which is the second one in a
    // stereo block and the first one in a mono block.
    const VolumeSlider* lowest = e.first_slider;
    if (Rec(i).stereo_volume) {
      EXPECT_EQ(e.second_slider->geometry(), QRect(1, e.first_slider->y() + 25, 200, 25));
      EXPECT_EQ(e.second_label->geometry().bottom() + 1,
                e.second_slider->geometry().bottom() + 1 - 6);
      EXPECT_EQ(e.lock_button->geometry(), QRect(225, e.second_slider->y() - 8, 18, 12));
      lowest = e.second_slider;
    }
    EXPECT_EQ(e.separator->geometry(), QRect(1, lowest->y() + 30, 282, 4));
  };
  EXPECT_EQ(Rec(1).name_label->y(), 0);
  ASSERT_LT(Rec(1).first_slider->y(), 16);  // the case the clamp is for
  EXPECT_EQ(Rec(1).off_box->y(), 0);
  for (int i = 1; i <= kChannels; ++i) check_block(i);
  // In the first build a block begins right under the 4-high separator of the block before it.
  for (int i = 2; i <= kChannels; ++i)
    EXPECT_EQ(Rec(i).name_label->y(), Rec(i - 1).separator->y() + 4);

  // Hide PCM: the rebuild moves every row and leaves no gap.
  RunLayout([](LayoutDialog& d) { d.boxes[2]->SetChecked(false); });
  // One stereo block less: 663 - 78 = 585.
  EXPECT_EQ(form_->Height(), 33 + 5 * 78 + 3 * 54);
  EXPECT_EQ(Rec(2).first_slider, nullptr);
  // A rebuild starts 4 lower than the first build and leaves 8 instead of 4 between the tops of a
  // separator and the next label, so the two layouts need separate figures.
  EXPECT_EQ(Rec(1).name_label->y(), 4);
  // Channel 2 is hidden, so channel 3 follows channel 1 directly.
  EXPECT_EQ(Rec(3).name_label->y(), Rec(1).separator->y() + 8);
  for (int i = 4; i <= kChannels; ++i)
    EXPECT_EQ(Rec(i).name_label->y(), Rec(i - 1).separator->y() + 8);
  for (int i : {1, 3, 9}) check_block(i);
}

TEST_F(MainWindow, TopAboveTheScreenIsCorrected) {
  // The window grows at its top from the designed bottom edge (519 above the
  // screen's bottom): all nine stereo channels reach above a low screen.
  const int screen = QGuiApplication::primaryScreen()->geometry().height();
  Start(NineChannels(true));
  // The window is 33 + 9 * 78 = 735 high. On a screen of 1080 rows this gives 1080 - 519 - 735 =
  // -174, a top that cannot be reached.
  EXPECT_EQ(form_->Top(), screen - 519 - 735);
  // A negative top is moved to 1 and the height is left alone; on a screen high enough for the
  // whole window the top stays where it is.
  CorrectTop(*form_);
  EXPECT_EQ(form_->Top(), std::max(1, screen - 519 - 735));
  EXPECT_EQ(form_->Height(), 735);
  // A top of exactly 0 stays.
  form_->SetTop(0);
  CorrectTop(*form_);
  EXPECT_EQ(form_->Top(), 0);
  // A rebuild keeps the bottom edge where it is now.
  const int bottom = form_->Top() + form_->Height();
  // Hiding a stereo channel takes 78 from the height, and the top moves down by as much: from 0 to
  // 78, with the lower edge still at 735.
  RunLayout([](LayoutDialog& d) { d.boxes[1]->SetChecked(false); });
  EXPECT_EQ(form_->Height(), 735 - 78);
  EXPECT_EQ(form_->Top() + form_->Height(), bottom);
}

TEST_F(MainWindow, CatalogueResolutionOnOddCards) {
  // A stereo switch whose values differ: index 1 takes index 0's value.
  Start(MakeCard({{.no = 1, .stereo_switch = true, .sw = {0, 1}},
                  {.no = 2, .stereo = false, .sw = {1}}}));
  // The second index held 1 on the card, so reading 0 here shows that the window wrote to it while
  // it was being created.
  EXPECT_EQ(CardValue("Master Playback Switch", 1), 0);
  EXPECT_TRUE(Rec(1).stereo_switch);
  // Off is the opposite of the card's switch.
  EXPECT_TRUE(Rec(1).off.load());  // the switch read 0
  EXPECT_TRUE(Rec(1).off_box->Checked());
  // The second channel has one volume and one switch value, so neither stereo flag may be set.
  EXPECT_FALSE(Rec(2).stereo_volume);
  EXPECT_FALSE(Rec(2).stereo_switch);
  EXPECT_FALSE(Rec(2).off.load());
  EXPECT_EQ(Rec(2).second_slider, nullptr);
}

TEST_F(MainWindow, StoredValuesAgainstTheSlidersRange) {
  // The stored value is clamped into the control's range first and then compared with the card's.
  // A stored 40 in 0 to 31 becomes 31 and is written over the 10; a stored 3 in 16 to 63 becomes
  // 16. Where the result equals the card's value nothing is written, and 0 counts as a stored
  // value, not as a missing one.
  const struct {
    const char* what;
    int min, max;
    int card;    // the card's value at start
    int stored;  // Quorvane.ini
    int shown;
    bool written;
  } cases[] = {
      {"above the maximum", 0, 31, 10, 40, 31, true},
      {"inside 5..31", 5, 31, 20, 20, 20, false},
      {"below 16..63", 16, 63, 30, 3, 16, true},
      {"inside 16..63", 16, 63, 40, 40, 40, false},
      {"zero is a value", 0, 31, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(MakeCard({{.no = 1, .stereo = false, .min = c.min, .max = c.max, .vol = {c.card}}}),
          Ini({{"Master Playback Volume", std::to_string(c.stored)}}));
    // Taken right after the start, before the checks below send requests of their own.
    const auto writes = Writes();
    Channel& e = Rec(1);
    EXPECT_EQ(e.first_slider->Min(), c.min);
    EXPECT_EQ(e.first_slider->Max(), c.max);
    EXPECT_EQ(e.first_slider->Position(), c.shown);
    EXPECT_EQ(e.first_label->text(), QString::number(c.shown));
    EXPECT_EQ(e.first_value.load(), c.shown);
    // The control is mono, so the second value of the request is expected as 0.
    const Write expected{static_cast<uint32_t>(Id("Master Playback Volume")), c.shown, 0};
    // The watcher runs in this test, so the write in question is counted instead of comparing the
    // whole list.
    EXPECT_EQ(std::count(writes.begin(), writes.end(), expected), c.written ? 1 : 0);
    if (c.written) {
      EXPECT_EQ(CardValue("Master Playback Volume"), c.shown);
    }
    // A mono channel needs no second value and no lock entry, so this one entry is a complete
    // load.
    EXPECT_TRUE(messages_.empty());
    form_.reset();
    transport_.reset();
  }
}

// ---- widgets ---------------------------------------------------------------

// A wheel turned over `w` by `eighths` of a degree per event, `events` times.
void Wheel(QWidget* w, int eighths, int events = 1) {
  for (int i = 0; i < events; ++i) {
    // A point on the groove, a quarter of the way along; the turn and not the place has to decide
    // the result.
    const QPointF at(w->width() / 4.0, w->height() / 2.0);
    // Qt counts wheel turns in eighths of a degree, so 120 is a notch of 15 degrees. The pixel
    // distance stays empty, as it is for a common mouse wheel.
    QWheelEvent ev(at, w->mapToGlobal(at), QPoint(), QPoint(0, eighths), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    // The event is handled before this call returns, so the writes it causes are in the log by
    // then.
    QCoreApplication::sendEvent(w, &ev);
  }
}

TEST_F(MainWindow, KeysAndWheelOnStereoSliders) {
  // A write carries both values of the control, though one index changes at a time. The slider
  // that was moved is written first and the lock then sets the other one to the same value. With
  // 10/25 locked, Right on the right slider gives 10/26 and then 26/26, so the left one jumps by
  // 16. Without the lock the list ends after the first write. A key or a notch at the end of the
  // range writes nothing.
  const struct {
    const char* what;
    int v1, v2;
    bool lock;
    bool right_slider;
    Qt::Key key;
    std::vector<std::pair<int, int>> writes;  // card values after each write
    int p1, p2;
    // No key: the wheel, turned this much per event, this many times.
    int wheel_eighths = 0, wheel_events = 0;
  } cases[] = {
      {"locked 15/15, Page Up on the left", 15, 15, true, false, Qt::Key_PageUp,
       {{20, 15}, {20, 20}}, 20, 20},
      {"locked 10/25, Right on the right", 10, 25, true, true, Qt::Key_Right,
       {{10, 26}, {26, 26}}, 26, 26},
      {"unlocked 10/25, Right on the right", 10, 25, false, true, Qt::Key_Right, {{10, 26}},
       10, 26},
      {"locked, Up on the left", 12, 12, true, false, Qt::Key_Up, {{13, 12}, {13, 13}}, 13, 13},
      {"unlocked, Page Down on the left", 12, 3, false, false, Qt::Key_PageDown, {{7, 3}}, 7, 3},
      {"at the maximum, Right", 31, 31, true, false, Qt::Key_Right, {}, 31, 31},
      // The wheel: a notch (120) is a line step, up is larger.
      {"locked 15/15, a notch up on the left", 15, 15, true, false, Qt::Key(0),
       {{16, 15}, {16, 16}}, 16, 16, 120, 1},
      {"unlocked, two notches down on the right", 12, 12, false, true, Qt::Key(0),
       {{12, 11}, {12, 10}}, 12, 10, -120, 2},
      {"a fine wheel: four quarter notches make one step", 12, 12, false, false, Qt::Key(0),
       {{13, 12}}, 13, 12, 30, 4},
      {"at the minimum, a notch down", 0, 0, true, false, Qt::Key(0), {}, 0, 0, -120, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The watcher sees only time-outs here, so every write is the widgets'.
    Start(MakeCard({{.no = 1, .vol = {c.v1, c.v2}}}), MasterIni(c.v1, c.v2, c.lock), true);
    Channel& e = Rec(1);
    EXPECT_EQ(e.lock_button->Down(), c.lock);
    VolumeSlider* slider = c.right_slider ? e.second_slider : e.first_slider;
    // Drops what creating the window sent, so the list holds the effect of this input alone.
    ClearLog();
    slider->setFocus();
    // A key of 0 marks the rows that use the wheel.
    if (c.key) {
      QTest::keyClick(slider, c.key);
    } else {
      Wheel(slider, c.wheel_eighths, c.wheel_events);
    }
    std::vector<Write> expected;
    const auto id = static_cast<uint32_t>(Id("Master Playback Volume"));
    for (const auto& [a, b] : c.writes) expected.push_back({id, a, b});
    EXPECT_EQ(Writes(), expected);
    EXPECT_EQ(e.first_slider->Position(), c.p1);
    EXPECT_EQ(e.second_slider->Position(), c.p2);
    // Slider, record, label and card are four copies of one value, and a change has to reach them
    // all.
    EXPECT_EQ(e.first_value.load(), c.p1);
    EXPECT_EQ(e.second_value.load(), c.p2);
    EXPECT_EQ(e.first_label->text(), QString::number(c.p1));
    EXPECT_EQ(e.second_label->text(), QString::number(c.p2));
    EXPECT_EQ(CardValue("Master Playback Volume", 0), c.p1);
    EXPECT_EQ(CardValue("Master Playback Volume", 1), c.p2);
    form_.reset();
    transport_.reset();
  }
}

TEST_F(MainWindow, DraggingWritesOncePerPositionPassed) {
  Start(MakeCard({{.no = 7, .stereo = false, .vol = {10}}}),
        Ini({{"PC Speaker Playback Volume", "10"}}), true);
  VolumeSlider* tb = Rec(7).first_slider;
  // The slider's place on the screen has to be settled before mouse events are aimed at its thumb.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  ClearLog();
  // One drag from the thumb to the right until the slider reads 15.
  QPoint at = tb->Thumb().center();
  QTest::mousePress(tb, Qt::LeftButton, {}, at);
  // A slider of 200 pixels has 31 steps, so a move of 3 is less than a step and the drag stops on
  // 15 without running past it. The width bounds the loop in case the slider does not follow.
  while (tb->Position() < 15 && at.x() < tb->width()) {
    at.rx() += 3;
    QTest::mouseMove(tb, at);
  }
  // The button is let go where the last move ended, and this must not add a write.
  QTest::mouseRelease(tb, Qt::LeftButton, {}, at);
  ASSERT_EQ(tb->Position(), 15);
  // Every position from 11 to 15 was written once, in order, and nothing else.
  std::vector<Write> writes = Writes();
  const auto id = static_cast<uint32_t>(Id("PC Speaker Playback Volume"));
  std::vector<Write> expected;
  // The lock plays no part on a mono channel, so each position makes a single write with 0 as the
  // second value.
  for (int v = 11; v <= 15; ++v) expected.push_back({id, v, 0});
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(Rec(7).first_value.load(), 15);
  EXPECT_EQ(Rec(7).first_label->text(), "15");
}

// A sound server's Master: 0 to 65536, beyond what 16 bits hold.
velgor::driver::Card WideMaster(int64_t v1, int64_t v2) {
  return MakeCard({{.no = 1, .min = 0, .max = 65536, .vol = {v1, v2}}});
}

TEST_F(MainWindow, WideRangeIsShownSetAndSaved) {
  Start(WideMaster(40000, 65536), MasterIni(50000, 65536, true), true);
  Channel& e = Rec(1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(e.first_slider->Min(), 0);
  EXPECT_EQ(e.first_slider->Max(), 65536);
  EXPECT_EQ(e.first_slider->Position(), 50000);
  EXPECT_EQ(e.second_slider->Position(), 65536);
  EXPECT_EQ(e.second_label->text(), "65536");
  // Both values lie in the range: the one write is the saved value that the
  // card did not hold.
  const auto id = static_cast<uint32_t>(Id("Master Playback Volume"));
  // The right value is the same in the file and on the card, so the left one is written alone:
  // 40000 becomes 50000 beside the unchanged 65536.
  EXPECT_EQ(Writes(), (std::vector<Write>{{id, 50000, 65536}}));
  // A step is a hundredth of the range; the lock takes the right value along.
  EXPECT_EQ(e.first_slider->LineSize(), 655);
  // A line step is 65536 / 100 = 655 in whole numbers and a page is five of those, 3275.
  EXPECT_EQ(e.first_slider->PageSize(), 5 * 655);
  ClearLog();
  e.first_slider->setFocus();
  QTest::keyClick(e.first_slider, Qt::Key_Right);
  // 50000 + 655 = 50655, and then the lock brings the right value down from 65536 to the same
  // number.
  EXPECT_EQ(Writes(), (std::vector<Write>{{id, 50655, 65536}, {id, 50655, 50655}}));
  // End sends the right slider to the maximum and the lock takes the left one along, so both
  // entries are saved as 65536.
  QTest::keyClick(e.second_slider, Qt::Key_End);
  EXPECT_EQ(CardValue("Master Playback Volume", 0), 65536);
  EXPECT_EQ(CardValue("Master Playback Volume", 1), 65536);
  EXPECT_EQ(e.first_label->text(), "65536");
  Close();
  EXPECT_NE(IniText().find("Master Playback Volume=65536\n"), std::string::npos) << IniText();
  EXPECT_NE(IniText().find("Master Playback Volume2=65536\n"), std::string::npos) << IniText();
}

// In a range wider than the slider has pixels, a drag writes once per
// pointer move, not once per value in between.
TEST_F(MainWindow, DraggingAWideRangeWritesOncePerMove) {
  // The lock is off, because with it each change would make a second write for the other side.
  Start(WideMaster(0, 0), MasterIni(0, 0, false), true);
  VolumeSlider* tb = Rec(1).first_slider;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  ClearLog();
  QPoint at = tb->Thumb().center();
  QTest::mousePress(tb, Qt::LeftButton, {}, at);
  // Ten moves of 10 pixels cover about half of the 200-pixel slider, which has to end beyond 30000
  // of 65536.
  for (int i = 0; i < 10; ++i) {
    at.rx() += 10;
    QTest::mouseMove(tb, at);
  }
  QTest::mouseRelease(tb, Qt::LeftButton, {}, at);
  const std::vector<Write> writes = Writes();
  // Ten moves make ten writes, and letting the button go adds none.
  EXPECT_EQ(writes.size(), 10u);
  EXPECT_GT(tb->Position(), 30000);
  ASSERT_FALSE(writes.empty());
  // The last write has to carry the final position, or the card would stay behind what the slider
  // shows.
  EXPECT_EQ(writes.back().v0, tb->Position());
  EXPECT_EQ(CardValue("Master Playback Volume"), tb->Position());
}

TEST_F(MainWindow, LockClickChangesOnlyTheFlag) {
  // The watcher is kept from scanning, so a write in the log could come from nothing but the
  // click.
  Start(MakeCard({{.no = 1, .vol = {10, 25}}}), MasterIni(10, 25, false), true);
  ClearLog();
  QTest::mouseClick(Rec(1).lock_button, Qt::LeftButton);
  EXPECT_TRUE(Rec(1).lock_button->Down());
  // The button's look and the record's flag are separate, and the locking itself has to find the
  // flag changed.
  EXPECT_TRUE(Rec(1).locked.load());
  EXPECT_TRUE(Writes().empty());  // engaging the lock does not make the sliders equal
  EXPECT_EQ(Rec(1).first_slider->Position(), 10);
  QTest::mouseClick(Rec(1).lock_button, Qt::LeftButton);
  EXPECT_FALSE(Rec(1).locked.load());
}

TEST_F(MainWindow, OffWritesOnlyTheSwitchIndexesThatDiffer) {
  // Checking the box sends 0 and clearing it sends 1, to those indexes that do not hold that value
  // yet. Checking with the card at 0/1 needs one write, giving 0/0; with 1/1 it needs two, 0/1 and
  // then 0/0.
  const struct {
    const char* what;
    bool off_before;
    std::vector<int64_t> card;  // switch values when the box is clicked
    std::vector<std::pair<int, int>> writes;
  } cases[] = {
      {"check, index 0 already off", false, {0, 1}, {{0, 0}}},
      {"check, both on", false, {1, 1}, {{0, 1}, {0, 0}}},
      {"uncheck, both off", true, {0, 0}, {{1, 0}, {1, 1}}},
      {"uncheck, index 1 already on", true, {0, 1}, {{1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(MakeCard({{.no = 1, .stereo_switch = true}}),
          Ini({{"Master Playback Switch", c.off_before ? "1" : "0"},
               {"Master Playback Volume", "20"},
               {"Master Playback Volume2", "20"}}), true);
    // The card is changed behind the window's back after the start. The watcher's waits time out
    // here, so it does not put the old values back before the click.
    SetCard("Master Playback Switch", static_cast<int32_t>(c.card[0]), 0);
    SetCard("Master Playback Switch", static_cast<int32_t>(c.card[1]), 1);
    // The box still shows the earlier state, so the click is a change of the box whatever the card
    // holds.
    EXPECT_EQ(Rec(1).off_box->Checked(), c.off_before);
    // The two settings above went through the same library and would otherwise be listed with the
    // click's writes.
    ClearLog();
    QTest::mouseClick(Rec(1).off_box, Qt::LeftButton);
    EXPECT_EQ(Rec(1).off.load(), !c.off_before);
    std::vector<Write> expected;
    const auto id = static_cast<uint32_t>(Id("Master Playback Switch"));
    for (const auto& [a, b] : c.writes) expected.push_back({id, a, b});
    EXPECT_EQ(Writes(), expected);
    form_.reset();
    transport_.reset();
  }
}

TEST_F(MainWindow, AutoFocusDecidesWhetherThePointerTakesTheFocus) {
  for (const bool autofocus : {true, false}) {
    SCOPED_TRACE(autofocus);
    Start(MakeCard({{.no = 1}}),
          MasterIni(20, 20, false) + "AutoFocus=" + (autofocus ? "1" : "0") + "\n");
    // A widget has the keyboard focus only in the active window, so the window is made active
    // first.
    form_->activateWindow();
    // The focus starts on the other slider, so finding it on the first one can be the pointer's
    // doing alone.
    Rec(1).second_slider->setFocus();
    QTest::mouseMove(Rec(1).first_slider, QPoint(50, 10));
    // A second move without buttons is sent directly, so the outcome does not hang on whether the
    // simulated one above caused an event.
    QMouseEvent move(QEvent::MouseMove, QPointF(60, 10),
                     Rec(1).first_slider->mapToGlobal(QPointF(60, 10)), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    // With the option off the focus has to stay where it was put, which the same check covers.
    QApplication::sendEvent(Rec(1).first_slider, &move);
    EXPECT_EQ(Rec(1).first_slider->hasFocus(), autofocus);
    form_.reset();
    transport_.reset();
  }
}

// ---- settings --------------------------------------------------------------

TEST_F(MainWindow, SaveWritesEveryKeyAndKeepsForeignEntries) {
  Start(velgor::driver::default_card(),
        "; kept\n[Other]\nfoo=bar\n[Quorvane]\nForeign Key=7\n"
        "PC Speaker Playback Volume2=5\nPC Speaker Playback Volume lock=1\n", true);
  // The foreign keys do not count as volumes, so the load stops at the first channel and the
  // window keeps the card's values.
  ASSERT_EQ(messages_.size(), 1u);  // no volume entries yet
  Rec(1).first_slider->setFocus();
  QTest::keyClick(Rec(1).first_slider, Qt::Key_Left);  // Master 24 -> 23 on the left
  // This engages the lock of the second channel, the next line turns the third one off and the
  // dialog hides the ninth, so each kind of entry differs from its default somewhere.
  QTest::mouseClick(Rec(2).lock_button, Qt::LeftButton);
  QTest::mouseClick(Rec(3).off_box, Qt::LeftButton);
  RunLayout([](LayoutDialog& d) { d.boxes[9]->SetChecked(false); });
  form_->ToggleStartMinimized();
  form_->ToggleLessAggressive();
  form_->ToggleAutoFocus();
  Close();

  std::map<std::string, std::string> got;
  std::vector<std::string> lines;
  {
    // A small reader of its own keeps the check independent of the class under test. It collects
    // the entries of the program's section and keeps the lines for the check of foreign text.
    std::istringstream in(IniText());
    std::string section, line;
    while (std::getline(in, line)) {
      lines.push_back(line);
      if (!line.empty() && line[0] == '[') section = line;
      // The key ends at the first equals sign; headings and comments without one are passed over.
      const auto eq = line.find('=');
      if (section == "[Quorvane]" && eq != std::string::npos)
        got[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  // The three options were toggled once, so they hold the opposite of their defaults: 0 for
  // StartMinimized, 1 for AutoFocus and 0 for LessAgression.
  std::map<std::string, std::string> want = {
      {"Foreign Key", "7"},
      {"PC Speaker Playback Volume2", "5"},  // a mono channel's: left as it was
      {"PC Speaker Playback Volume lock", "1"},
      {"StartMinimized", "1"}, {"AutoFocus", "0"}, {"LessAgression", "1"},
  };
  // The expected volumes come from the card's description, so this test needs no second copy of
  // its values.
  const velgor::driver::Card card = velgor::driver::default_card();
  for (int i = 1; i <= kChannels; ++i) {
    const std::string vol = kCatalogue[i].volume;
    int32_t v[2] = {0, 0};
    bool on = true;
    for (const auto& ctl : card.controls) {
      if (ctl.name == vol)
        v[0] = static_cast<int32_t>(ctl.value[0]), v[1] = static_cast<int32_t>(ctl.value.back());
      if (ctl.name == kCatalogue[i].switch_name) on = ctl.value[0] != 0;
    }
    // The key press moved the first channel's left value, and the click on Off reversed the third
    // channel's switch.
    if (i == 1) v[0] = 23;
    if (i == 3) on = !on;
    // The file keeps the state of the Off box, the reverse of the card's switch.
    want[kCatalogue[i].switch_name] = on ? "0" : "1";
    want[vol] = std::to_string(v[0]);
    want[vol + " draw"] = i == 9 ? "0" : "1";
    // A mono channel gets no second value and no lock entry, which is why the ones put into the
    // file beforehand survive unchanged.
    if (i <= 6) {  // the built-in card's stereo channels
      want[vol + "2"] = std::to_string(v[1]);
      want[vol + " lock"] = i == 2 ? "1" : "0";
    }
  }
  // Comparing the whole map also catches a key that should not have been written.
  EXPECT_EQ(got, want);
  EXPECT_EQ(lines[0], "; kept");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "foo=bar"), lines.end());
}

TEST_F(MainWindow, LoadStopsEarlyAndOptionsAreAlwaysRead) {
  const auto card = [] {
    return MakeCard(
        {{.no = 1, .vol = {11, 11}}, {.no = 2, .vol = {12, 12}}, {.no = 3, .vol = {13, 13}}});
  };
  // The channels are loaded in catalogue order, and the first volume that is missing or unusable
  // ends the load with one message. What was read before stays: with PCM at 3 and no second entry,
  // PCM ends at 3/12, its lock entry is not used, and CD keeps the card's 13/13 although the file
  // has 5/6. The options are read in spite of the stop, so minimized and autofocus follow the file
  // in that case too.
  const struct {
    const char* what;
    std::optional<std::string> ini;
    size_t messages;
    std::vector<std::array<int, 2>> vals;  // channels 1..3
    bool lock2;
    bool autofocus, minimized;
  } cases[] = {
      {"no file", std::nullopt, 1, {{11, 11}, {12, 12}, {13, 13}}, false, true, false},
      {"second stereo channel lacks its 2 key",
       Ini({{"Master Playback Volume", "1"}, {"Master Playback Volume2", "2"},
            {"PCM Playback Volume", "3"}, {"PCM Playback Volume lock", "1"},
            {"CD Playback Volume", "5"}, {"CD Playback Volume2", "6"},
            {"StartMinimized", "1"}, {"AutoFocus", "0"}}),
       1, {{1, 2}, {3, 12}, {13, 13}}, false, false, true},
      {"second channel missing",
       Ini({{"Master Playback Volume", "1"}, {"Master Playback Volume2", "2"},
            {"CD Playback Volume", "5"}, {"CD Playback Volume2", "6"}}),
       1, {{1, 2}, {12, 12}, {13, 13}}, false, true, false},
      // A value that is no whole number is missing, as a negative one is: it
      // stops the load there, a Boolean takes its default.
      {"abc", Ini({{"Master Playback Volume", "abc"}, {"AutoFocus", "0"}}), 1,
       {{11, 11}, {12, 12}, {13, 13}}, false, false, false},
      {"0x10 as a second value",
       Ini({{"Master Playback Volume", "5"}, {"Master Playback Volume2", "0x10"}}), 1,
       {{5, 11}, {12, 12}, {13, 13}}, false, true, false},
      {"1e400",
       Ini({{"Master Playback Volume", "1"}, {"Master Playback Volume2", "2"},
            {"PCM Playback Volume", "1e400"}}),
       1, {{1, 2}, {12, 12}, {13, 13}}, false, true, false},
      {"NUL inside",
       Ini({{"Master Playback Volume", "1"}, {"Master Playback Volume2", "2"},
            {"PCM Playback Volume", "3"}, {"PCM Playback Volume2", "3"},
            {"CD Playback Volume", "4"}, {"CD Playback Volume2", "4\0"s "5"}}),
       1, {{1, 2}, {3, 3}, {4, 13}}, false, true, false},
      {"digits then letters",
       Ini({{"Master Playback Volume", "7xyz"}, {"Master Playback Volume2", "7"}}), 1,
       {{11, 11}, {12, 12}, {13, 13}}, false, true, false},
      {"blanks around numbers; Booleans that are no number take their default",
       Ini({{"Master Playback Volume", " 9 "}, {"Master Playback Volume2", "\t8"},
            {"PCM Playback Volume", "3"}, {"PCM Playback Volume2", "65556"},
            {"PCM Playback Volume lock", "yes"},
            {"CD Playback Volume", "4"}, {"CD Playback Volume2", "4"}, {"AutoFocus", "x"},
            {"StartMinimized", "0x1"}}),
       0, {{9, 8}, {3, 65556}, {4, 4}}, false, true, false},
      // Values are not cut to 16 bits (a sound server's volumes reach 65536):
      // 32768 is a value, clamped by the slider; the message is PCM's.
      {"32768 is a value",
       Ini({{"Master Playback Volume", "32768"}, {"Master Playback Volume2", "1"}}), 1,
       {{32768, 1}, {12, 12}, {13, 13}}, false, true, false},
      {"section missing", "[Other]\nMaster Playback Volume=5\nAutoFocus=0\n", 1,
       {{11, 11}, {12, 12}, {13, 13}}, false, true, false},
      {"negative value", Ini({{"Master Playback Volume", "-4"}}), 1,
       {{11, 11}, {12, 12}, {13, 13}}, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without settings writes no file, so the one from the case before has to go first.
    std::remove("Quorvane.ini");
    // The waits time out, so the watcher cannot alter the records between the load and the checks.
    Start(card(), c.ini, true);
    EXPECT_EQ(messages_.size(), c.messages);
    if (!messages_.empty()) {
      EXPECT_EQ(messages_[0], kLoadMessage);
    }
    for (int i = 1; i <= 3; ++i) {
      // What the record holds, clamped into the slider's range 0..31.
      EXPECT_EQ(Rec(i).first_value.load(), std::min(31, c.vals[i - 1][0])) << i;
      EXPECT_EQ(Rec(i).second_value.load(), std::min(31, c.vals[i - 1][1])) << i;
    }
    EXPECT_EQ(Rec(2).locked.load(), c.lock2);
    EXPECT_EQ(form_->options.auto_focus.load(), c.autofocus);
    EXPECT_EQ(form_->options.start_minimized.load(), c.minimized);
    // The stored option is acted on when the window is shown, so the window has to be minimised in
    // just those cases that set it.
    EXPECT_EQ(form_->isMinimized(), c.minimized);
    form_.reset();
    transport_.reset();
    messages_.clear();
  }
}

TEST_F(MainWindow, ReadOnlySettingsFileIsLeftAloneAndReported) {
  const std::string text = MasterIni(3, 4, true);
  Start(MakeCard({{.no = 1}}), text);
  // The mode is changed after the start, because Start writes the file itself.
  ASSERT_EQ(chmod("Quorvane.ini", 0444), 0);
  EXPECT_EQ(Rec(1).first_value.load(), 3);
  // Destroy does the saving while the object lives on, so the result and its message can still be
  // asked for.
  form_->Destroy();
  EXPECT_FALSE(form_->SettingsSaved());
  EXPECT_NE(form_->SaveError().find("read-only"), std::string::npos) << form_->SaveError();
  // Destroying the window afterwards must not touch the file either, which the comparison with the
  // original text shows.
  form_.reset();
  EXPECT_EQ(IniText(), text);
}

// ---- watcher ---------------------------------------------------------------

TEST_F(MainWindow, WatcherHoldsTheCardAtTheRecords) {
  // The tolerance of the less aggressive mode is 2 steps either way. From 20, a change to 18 or 22
  // is taken into the record and the slider, while 17 is 3 steps off and is written back. In the
  // aggressive mode even 18 goes back to 20.
  const struct {
    const char* what;
    bool less;
    int outside;     // Master index 0 set from outside (the program wants `wanted`)
    int card_after;  // where the card settles
    int shown;       // slider and label
    int wanted = 20;
    int max = 31;    // of the range 0..max
  } cases[] = {
      {"20 to 5, aggressive", false, 5, 20, 20},
      {"20 to 5, less aggressive: beyond the tolerance", true, 5, 20, 20},
      {"20 to 18, less aggressive: taken over", true, 18, 18, 18},
      {"20 to 22, less aggressive: taken over", true, 22, 22, 22},
      {"20 to 18, aggressive", false, 18, 20, 20},
      {"20 to 17, less aggressive: 3 steps are written back", true, 17, 20, 20},
      {"20 to 19, less aggressive: taken over", true, 19, 19, 19},
      // A sound server's range, beyond 16 bits: 65535 - 32768 and 65535 + 1
      // are differences that 16-bit values would get wrong.
      {"65535 to 1000, aggressive", false, 1000, 65535, 65535, 65535, 65536},
      {"65535 to 32768, less aggressive: written back", true, 32768, 65535, 65535, 65535, 65536},
      {"65535 to 65536, less aggressive: taken over", true, 65536, 65536, 65536, 65535, 65536},
      {"65535 to 65533, less aggressive: taken over", true, 65533, 65533, 65533, 65535, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(MakeCard({{.no = 1, .max = c.max, .vol = {c.wanted, c.wanted}},
                    {.no = 7, .stereo = false}}),
          MasterIni(c.wanted, c.wanted, false, c.less));
    SetCard("Master Playback Volume", c.outside, 0);
    // Both sides are waited for: the card has to settle and the slider has to agree with it. The
    // slider is updated by events, which WaitUntil keeps handling.
    ASSERT_TRUE(WaitUntil([&] {
      return CardValue("Master Playback Volume") == c.card_after &&
             Rec(1).first_slider->Position() == c.shown;
    }));
    Pump(100ms);  // and it stays so
    EXPECT_EQ(CardValue("Master Playback Volume"), c.card_after);
    EXPECT_EQ(Rec(1).first_value.load(), c.shown);
    EXPECT_EQ(Rec(1).first_label->text(), QString::number(c.shown));
    // The right value was not changed from outside and has to come through untouched, whichever
    // way the left one went.
    EXPECT_EQ(CardValue("Master Playback Volume", 1), c.wanted);
    form_.reset();
    transport_.reset();
  }
}

TEST_F(MainWindow, WatcherTakesOverOnlyTheChangedRightValue) {
  Start(MakeCard({{.no = 1}}), MasterIni(20, 20, false, true));
  // The start's own writes are dropped here, so that the later check sees what followed.
  ClearLog();
  // 21 is one step from 20 and so within the tolerance.
  SetCard("Master Playback Volume", 21, 1);
  ASSERT_TRUE(WaitUntil([&] { return Rec(1).second_slider->Position() == 21; }));
  // Leaves the watcher time for a mistaken write, which would then be in the list below.
  Pump(100ms);
  EXPECT_EQ(Rec(1).second_value.load(), 21);
  EXPECT_EQ(Rec(1).first_value.load(), 20);
  const auto id = static_cast<uint32_t>(Id("Master Playback Volume"));
  EXPECT_EQ(Writes(), (std::vector<Write>{{id, 20, 21}}));  // only the outside write
}

TEST_F(MainWindow, LessAggressiveKeepsALockedPairEqual) {
  struct Step {
    std::array<int, 2> outside;  // both values of Master, set as one change
    std::array<int, 2> after;    // card, records and sliders
  };
  // The locked steps start from 12/12. 10/14 is within 2 on both sides but unequal, so it goes
  // back; 11/11 and then 13/13 are taken over; 13/14 goes back; 16/16 is equal but 3 steps away
  // and goes back to 13. Without the lock each side is judged alone: after 10/14 was taken, 15/12
  // keeps the left at 10, since 15 is 5 away, and takes 12, which is 2 from 14.
  const struct {
    const char* what;
    bool locked;
    std::vector<Step> steps;
  } cases[] = {
      {"locked: only an equal pair near both values is taken over",
       true,
       {{{10, 14}, {12, 12}},
        {{15, 12}, {12, 12}},
        {{11, 11}, {11, 11}},
        {{13, 13}, {13, 13}},
        {{13, 14}, {13, 13}},
        {{16, 16}, {13, 13}}}},
      {"unlocked: each value on its own", false, {{{10, 14}, {10, 14}}, {{15, 12}, {10, 12}}}},
  };
  const Fault pause{FaultKind::Result, VELGOR_ETIMEDOUT};
  Fault resume;
  // A fault that applies zero times replaces the pause and lets the waits work again.
  resume.times = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Start(MakeCard({{.no = 1, .vol = {12, 12}}}), MasterIni(12, 12, c.locked, true));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message() << step.outside[0] << "," << step.outside[1]);
      // The watcher pauses (its waits time out, a wait under way ends within
      // 10 ms) so that it sees the two writes as one change.
      transport_->host().set_fault(REQ_MIXER_WAIT, pause);
      // Longer than a wait already under way needs to end, so the watcher is certainly paused when
      // the first of the two values changes.
      Pump(200ms);
      SetCard("Master Playback Volume", step.outside[0], 0);
      SetCard("Master Playback Volume", step.outside[1], 1);
      transport_->host().set_fault(REQ_MIXER_WAIT, resume);
      // The card, the records and the sliders are checked together, because they are brought into
      // line at different moments.
      const auto settled = [&] {
        const Channel& e = Rec(1);
        return CardValue("Master Playback Volume", 0) == step.after[0] &&
               CardValue("Master Playback Volume", 1) == step.after[1] &&
               e.first_value.load() == step.after[0] && e.second_value.load() == step.after[1] &&
               e.first_slider->Position() == step.after[0] &&
               e.second_slider->Position() == step.after[1];
      };
      // A failed step is reported with the values reached, and the remaining steps still run.
      EXPECT_TRUE(WaitUntil(settled)) << "card " << CardValue("Master Playback Volume", 0) << ","
                                      << CardValue("Master Playback Volume", 1) << ", record "
                                      << Rec(1).first_value.load() << ","
                                      << Rec(1).second_value.load();
    }
    form_.reset();
    transport_.reset();
  }
}

// The card holds what the window shows from the start: the saved values are
// written once the controls exist, with no outside change to wake the
// watcher (its waits all time out here).
TEST_F(MainWindow, CardTakesTheSavedValuesAtStartUp) {
  // The clock starts before the window is made, so the measured time includes creating the driver
  // and the controls.
  const auto started = std::chrono::steady_clock::now();
  Start(MakeCard({{.no = 1, .vol = {5, 5}}, {.no = 2, .vol = {20, 20}}, {.no = 7, .stereo = false,
                                                                           .vol = {3}}}),
        Ini({{"Master Playback Volume", "24"}, {"Master Playback Volume2", "23"},
             {"Master Playback Switch", "1"}, {"PCM Playback Volume", "20"},
             {"PCM Playback Volume2", "20"}, {"PC Speaker Playback Volume", "9"},
             {"LessAgression", "1"}}),
        true);
  // The stored switch entry is 1, meaning off, so the card's switch has to become 0.
  const auto holds = [&] {
    return CardValue("Master Playback Volume", 0) == 24 &&
           CardValue("Master Playback Volume", 1) == 23 &&
           CardValue("Master Playback Switch", 0) == 0 &&
           CardValue("PC Speaker Playback Volume", 0) == 9;
  };
  // The condition is likely to hold at once, since the values are written while the window is
  // created; the long limit is for a slow machine.
  ASSERT_TRUE(WaitUntil(holds, 20s));
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  RecordProperty("card_at_saved_values_us", static_cast<int>(took.count()));
  std::printf("card at the saved values %.1f ms after the window's creation began\n",
              static_cast<double>(took.count()) / 1000.0);
  // Only what differed was written, and taking over (the mode is on) played
  // no part: 24,23 is far from 5,5 but 9 is far from 3 as well.
  const auto master = static_cast<uint32_t>(Id("Master Playback Volume"));
  const auto speaker = static_cast<uint32_t>(Id("PC Speaker Playback Volume"));
  const auto mute = static_cast<uint32_t>(Id("Master Playback Switch"));
  // The order is part of the check: channel by channel, left before right, and the volume before
  // the switch. Master goes from 5/5 over 24/5 to 24/23. PCM held 20/20 already and does not
  // appear.
  EXPECT_EQ(Writes(), (std::vector<Write>{{master, 24, 5}, {master, 24, 23}, {mute, 0, 0},
                                          {speaker, 9, 0}}));
  EXPECT_EQ(CardValue("PCM Playback Volume", 0), 20);
  EXPECT_EQ(Rec(1).first_slider->Position(), 24);
}

TEST_F(MainWindow, WatcherRestoresSwitchesAndWatchesHiddenChannels) {
  // The first channel is left out of the window by its draw entry and the fourth has a switch with
  // two values, so one start covers both cases.
  Start(MakeCard({{.no = 1}, {.no = 4, .stereo_switch = true}}),
        Ini({{"Master Playback Volume", "20"}, {"Master Playback Volume2", "20"},
             {"Master Playback Volume draw", "0"}, {"Line Playback Volume", "20"},
             {"Line Playback Volume2", "20"}, {"Line Playback Switch", "0"}}));
  EXPECT_EQ(Rec(1).first_slider, nullptr);  // hidden
  SetCard("Line Playback Switch", 0, 1);
  // The stored entry says the channel is not off, so the index that was set to 0 has to return to
  // 1.
  ASSERT_TRUE(WaitUntil([&] { return CardValue("Line Playback Switch", 1) == 1; }));
  SetCard("Master Playback Volume", 3, 0);
  // The mode is still the aggressive one here, so the hidden channel goes back to its record.
  ASSERT_TRUE(WaitUntil([&] { return CardValue("Master Playback Volume") == 20; }));
  // Less aggressive: a small change of a hidden channel is taken into its record.
  form_->ToggleLessAggressive();
  SetCard("Master Playback Volume", 19, 0);
  // 19 is one step from 20. The record is checked because a hidden channel has no slider to look
  // at.
  ASSERT_TRUE(WaitUntil([&] { return Rec(1).first_value.load() == 19; }));
  SetCard("Line Playback Switch", 0, 0);  // switches are held in either mode
  ASSERT_TRUE(WaitUntil([&] { return CardValue("Line Playback Switch", 0) == 1; }));
}

TEST_F(MainWindow, QuietPassesLeaveTheCardAlone) {
  // The waits time out from the start, and a time-out must not lead to a scan of the card.
  Start(MakeCard({{.no = 1}}), MasterIni(20, 20, false), true);
  SetCard("Master Playback Volume", 5, 0);
  ClearLog();
  // Long enough for many waits to end, so a scan after one of them would have put 20 back.
  Pump(300ms);
  EXPECT_TRUE(Writes().empty());
  EXPECT_EQ(CardValue("Master Playback Volume"), 5);
  EXPECT_EQ(Rec(1).first_slider->Position(), 20);
  // A wait that timed out is a normal result, not a driver failure, so the program goes on.
  EXPECT_TRUE(halts_.empty());
}

TEST_F(MainWindow, DriverFailureSavesTheSessionThenEndsTheProgram) {
  const struct {
    int32_t result;
    bool read_only;  // the file cannot be written: said, and the status is 1
  } cases[] = {{-ENOSR, false}, {ERR_REQUEST_FAILED, false}, {-ENOSR, true}};
  // Two different failure codes take the same path, and the third case repeats one of them with a
  // file that cannot be written.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result << (c.read_only ? " read-only" : ""));
    const std::string text = MasterIni(20, 20, false);
    Start(MakeCard({{.no = 1}}), text);
    // What the user did in this session.
    QTest::keyClick(Rec(1).first_slider, Qt::Key_Left);
    // One change of each kind is made, to a volume, an option and the layout, and the saved file
    // has to show all three.
    form_->ToggleStartMinimized();
    RunLayout([](LayoutDialog& d) { d.boxes[1]->SetChecked(false); });
    if (c.read_only) {
      ASSERT_EQ(chmod("Quorvane.ini", 0444), 0);
    }
    // From here on the watcher's waits fail with a code other than the time-out, and this is what
    // ends the session.
    transport_->host().set_fault(REQ_MIXER_WAIT, Fault{FaultKind::Result, c.result});
    ASSERT_TRUE(WaitUntil([&] { return !halts_.empty(); }));
    EXPECT_EQ(halts_, std::vector<int>{c.read_only ? 1 : 0});
    // The waits would go on failing, yet the message and the halt may come once only.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0], "Velgor driver error!");
    const std::string saved = IniText();
    if (c.read_only) {
      EXPECT_EQ(saved, text);
    } else {
      // The lock is off, so the key moved the left value to 19 and the right one stayed at 20.
      for (const char* line : {"Master Playback Volume=19\n", "Master Playback Volume2=20\n",
                               "Master Playback Volume draw=0\n", "StartMinimized=1\n"}) {
        EXPECT_NE(saved.find(line), std::string::npos) << line << " in\n" << saved;
      }
    }
    // The halt is recorded here and does not end the process, so the window is still destroyed
    // afterwards. That must not save a second time.
    form_.reset();
    EXPECT_EQ(IniText(), saved);  // once, at the error
    transport_.reset();
    halts_.clear();
    messages_.clear();
    // The mode is put right so that the next start could write the file again.
    if (c.read_only) chmod("Quorvane.ini", 0644);
    std::remove("Quorvane.ini");
  }
}

TEST_F(MainWindow, VersionCheck) {
  // 111 is the lowest version accepted. 110 and 0 are refused, while a request that fails yields a
  // negative code, and that is let through.
  const struct {
    const char* what;
    Fault fault;  // how the driver answers the version after the library started
    bool refused;
  } cases[] = {
      {"110", {FaultKind::Result, 110}, true},
      {"0", {FaultKind::Result, 0}, true},
      {"111", {FaultKind::Result, 111}, false},
      {"112", {FaultKind::Result, 112}, false},
      {"a failed request: a negative code passes", {FaultKind::Transport, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start is not used here because the fault has to be set after the library has started and
    // before the window asks for the version.
    velgor::driver::Config config;
    config.cards = {MakeCard({{.no = 1}})};
    transport_ = std::make_unique<velgor::testing::InProcessTransport>(std::move(config));
    ASSERT_EQ(transport_->startup_result(), 0);
    transport_->host().set_fault(REQ_GET_VERSION, c.fault);
    form_ = std::make_unique<MixerWindow>();
    form_->Create();
    if (c.refused) {
      // The refusal ends the program with status 0 after a single message.
      EXPECT_EQ(halts_, std::vector<int>{0});
      ASSERT_EQ(messages_.size(), 1u);
      EXPECT_EQ(messages_[0], "Unsupported Velgor version! Go download new!");
      EXPECT_EQ(form_->channels, nullptr);  // no records, no controls, no watcher
    } else {
      EXPECT_TRUE(halts_.empty());
      EXPECT_NE(Rec(1).first_slider, nullptr);
    }
    form_.reset();
    // Refused: the settings file is neither read nor written.
    EXPECT_EQ(QFile::exists("Quorvane.ini"), !c.refused);
    std::remove("Quorvane.ini");
    transport_.reset();
    halts_.clear();
    messages_.clear();
  }
}

// ---- layout dialog and menu ------------------------------------------------

TEST_F(MainWindow, LayoutDialogHidesEverythingAndShowsItAgain) {
  // However the dialog is ended, its boxes are taken over: Esc is no cancel, and minimising counts
  // as closing.
  const struct {
    const char* what;
    LayoutEnd end;
  } ends[] = {{"closed", LayoutEnd::Close},
              {"minimised", LayoutEnd::Minimize},
              {"minimised with the main window", LayoutEnd::MinimizeWithOwner},
              {"Esc", LayoutEnd::Escape}};
  for (const auto& [what, end] : ends) {
    SCOPED_TRACE(what);
    // The sixth channel has a volume but no switch, so it is not available and its box is there
    // but disabled.
    Start(MakeCard({{.no = 1, .vol = {9, 25}},
                    {.no = 3, .stereo = false},
                    {.no = 6, .has_switch = false}}),
          MasterIni(9, 25, true));
    RunLayout([](LayoutDialog& d) {
      EXPECT_EQ(d.windowTitle(), "Layout Configuration");
      EXPECT_EQ(d.size(), QSize(215, 179));  // the client area
      EXPECT_FALSE(d.windowFlags() & Qt::WindowMaximizeButtonHint);
      EXPECT_TRUE(d.windowFlags() & Qt::WindowMinimizeButtonHint);
      // Minimising ends it, and so does the manager's close where it offers
      // no minimise.
      EXPECT_TRUE(d.windowFlags() & Qt::WindowCloseButtonHint);
      // There is a box for each channel of the catalogue, whatever the card has, in rows 20 apart
      // starting at 1.
      for (int i = 1; i <= kChannels; ++i) {
        EXPECT_EQ(d.boxes[i]->geometry(), QRect(1, 1 + 20 * (i - 1), 210, 20)) << i;
        EXPECT_EQ(d.boxes[i]->text(), kCatalogue[i].volume);
        EXPECT_EQ(d.boxes[i]->isEnabled(), i == 1 || i == 3) << i;
        EXPECT_EQ(d.boxes[i]->Checked(), i == 1 || i == 3) << i;
        d.boxes[i]->SetChecked(false);
      }
      d.boxes[6]->SetChecked(true);  // greyed: not taken over
    }, end);
    // In the third case the main window was minimised together with the dialog and has to come
    // back.
    EXPECT_FALSE(form_->isMinimized());
    EXPECT_EQ(form_->Height(), 33);
    for (int i = 1; i <= kChannels; ++i) EXPECT_EQ(Rec(i).first_slider, nullptr) << i;
    // The greyed box was checked by the test, yet the record must not follow it.
    EXPECT_FALSE(Rec(6).shown.load());
    // Still watched while hidden.
    SetCard("Master Playback Volume", 2, 0);
    // The hidden channel keeps its record of 9, and the watcher writes that over the outside 2.
    ASSERT_TRUE(WaitUntil([&] { return CardValue("Master Playback Volume") == 9; }));

    RunLayout([](LayoutDialog& d) {
      for (int i = 1; i <= kChannels; ++i) d.boxes[i]->SetChecked(true);
    }, end);
    EXPECT_FALSE(form_->isMinimized());
    // The first channel is stereo and the third is mono: 33 + 78 + 54 = 165. The sixth adds
    // nothing though its box was checked.
    EXPECT_EQ(form_->Height(), 33 + 78 + 54);
    // The sliders were destroyed and made anew, so their values and the lock have to come from the
    // records.
    EXPECT_EQ(Rec(1).first_slider->Position(), 9);
    EXPECT_EQ(Rec(1).second_slider->Position(), 25);
    EXPECT_EQ(Rec(1).second_label->text(), "25");
    EXPECT_TRUE(Rec(1).lock_button->Down());
    EXPECT_NE(Rec(3).first_slider, nullptr);
    EXPECT_EQ(Rec(6).first_slider, nullptr);
    form_.reset();
    transport_.reset();
  }
}

TEST_F(MainWindow, MenuMarksFollowTheFlags) {
  Start(MakeCard({}), Ini({{"StartMinimized", "0"}, {"AutoFocus", "0"}, {"LessAgression", "1"}}));
  // The marks and the flags are stored apart, so they are compared again after each click.
  const auto marks_match = [&] {
    return form_->start_minimized_item->Checked() == form_->options.start_minimized.load() &&
           form_->auto_focus_item->Checked() == form_->options.auto_focus.load() &&
           form_->less_aggressive_item->Checked() == form_->options.less_aggressive.load();
  };
  EXPECT_TRUE(marks_match());
  EXPECT_TRUE(form_->less_aggressive_item->Checked());
  EXPECT_FALSE(form_->auto_focus_item->Checked());
  // The seed is fixed, so a failure comes back with the same sequence of clicks.
  std::mt19937 rng(7);
  for (int n = 0; n < 40; ++n) {
    forms::TMenuItem* item =
        std::array{form_->start_minimized_item.get(), form_->auto_focus_item.get(),
                   form_->less_aggressive_item.get()}[rng() % 3];
    item->Action()->trigger();  // as a click on the item does
    ASSERT_TRUE(marks_match()) << "after click " << n;
  }
  const QStringList captions = [&] {
    QStringList s;
    for (QAction* a : form_->menu->actions()) s << (a->isSeparator() ? "-" : a->text());
    return s;
  }();
  // A separator has no caption and appears as a dash in the list.
  EXPECT_EQ(captions,
            (QStringList{"Start Minimized", "Auto Focus", "Less Agressive", "-", "Layout"}));
}

TEST_F(MainWindow, LeftClickOnTheBackgroundOpensTheMenuThere) {
  Start(MakeCard({}));  // an empty window: the menu still works
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
  // These two come first, while the menu has not been open yet, so a visible menu would be their
  // doing.
  for (const Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    QTest::mouseClick(form_->background, button, {}, QPoint(30, 10));
    EXPECT_FALSE(form_->menu->isVisible());
  }
  QTest::mouseClick(form_->background, Qt::LeftButton, {}, QPoint(30, 10));
  ASSERT_TRUE(form_->menu->isVisible());
  // The menu appears at the clicked point in screen coordinates, moved by the popup's own offset.
  // The click returns with the menu still open.
  EXPECT_EQ(form_->menu->pos(),
            form_->background->mapToGlobal(QPoint(30, 10)) + forms::TPopupMenu::kOffset);
  // An open popup holds the mouse, so it is closed before the window goes away.
  form_->menu->hide();
}

TEST_F(MainWindow, LockGlyphsAreBuiltIn) {
  // Mixed letter case shows that the names of the built-in pictures are found without regard to
  // it.
  for (const char* name : {"LCK", "unlck", "Lck"}) {
    const QPixmap p = forms::LoadBitmap(name);
    EXPECT_EQ(p.size(), QSize(16, 10)) << name;
  }
  EXPECT_EQ(forms::BitmapResource("lck").size(), 154u);
  EXPECT_EQ(forms::BitmapResource("UNLCK").size(), 154u);
  // The same letters; the unlocked glyph adds red.
  const QImage lck = forms::LoadBitmap("lck").toImage(),
               unlck = forms::LoadBitmap("unlck").toImage();
  // The counters add 1 for each pixel of the exact colour, out of 16 * 10 = 160.
  int green = 0, red = 0;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 16; ++x) {
      green += lck.pixelColor(x, y) == QColor(0, 0x80, 0);
      red += unlck.pixelColor(x, y) == QColor(0xff, 0, 0);
      // Red is what tells the two pictures apart, so the locked one may not have a single such
      // pixel.
      EXPECT_NE(lck.pixelColor(x, y), QColor(0xff, 0, 0));
    }
  }
  EXPECT_GT(green, 20);
  EXPECT_GE(red, 10);
}

}  // namespace
}  // namespace mixertest

namespace mixertest {
namespace {

// The icon is the installed file drawn: its background, a groove and a knob
// where the file puts them, at every size a task bar asks for.
TEST(ProgramIcon, IsTheInstalledPicture) {
  const QIcon icon = ProgramIcon();
  ASSERT_FALSE(icon.isNull());
  for (const int size : {16, 32, 48, 64}) {
    SCOPED_TRACE(size);
    EXPECT_TRUE(icon.availableSizes().contains(QSize(size, size)));
    // The picture is drawn once per size and read pixel by pixel, so what is compared is the
    // result on the screen and not the file.
    const QImage image = icon.pixmap(size).toImage();
    // The file's units are scaled to the size and cut to whole pixels: at 16, the point 14, 27.5
    // becomes pixel 4, 9.
    const auto at = [&](double x, double y) {  // in the file's 48 x 48 units
      return image.pixelColor(int(x * size / 48), int(y * size / 48)).name(QColor::HexArgb);
    };
    EXPECT_EQ(at(0.5, 0.5), "#00000000");   // outside the rounded square
    EXPECT_EQ(at(40, 40), "#ff2f3b4c");     // its background
    EXPECT_EQ(at(14, 27.5), "#fff2b134");   // the first knob
    // At 16 and 32 the groove is less than two pixels wide, about 0.7 and 1.3, so its colour may
    // be mixed with the background there.
    if (size >= 48) {
      EXPECT_EQ(at(24, 32), "#ff9aa7b8");  // the middle groove, 2 wide
    }
  }
}

}  // namespace
}  // namespace mixertest
