// The forms layer on its own: profile file, track bar, check box, glyph
// button, bitmaps, gradient, thread, the layout report.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <optional>
#include <string>

#include "forms/controls.h"
#include "forms/form.h"
#include "forms/layout_log.h"
#include "forms/profile.h"
#include "forms/resources.h"
#include "forms/thread.h"

namespace {

// mkdtemp fills in the X's of the array itself, so the template has to be a writable local and the
// name is copied into the returned string. An empty result means that no directory was made.
std::string TempDir() {
  char tmpl[] = "/tmp/quorvane-forms-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// A missing or unreadable file reads as an empty string, the same as an empty file does, so a
// comparison with text also shows that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next statement opens it. Earlier contents are cut away.
void Spit(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// ---- profile ---------------------------------------------------------------

TEST(Profile, OnlyWholeNumbersOf32BitsAreIntegers) {
  using namespace std::string_literals;
  const std::optional<int32_t> none;
  // Accepted are blanks around an optional sign and decimal digits, within 32 bits. 4294967297 is
  // 2^32 + 1 and would turn into 1 if it were cut instead of refused. The s suffix covers the
  // joined literal, so the NUL stays inside a three-character text; the literal is split because
  // \05 would be a single octal character.
  const struct {
    std::string text;
    std::optional<int32_t> value;
  } cases[] = {
      {"20", 20},
      {"-1", -1},
      {"0", 0},
      {"  7", 7},
      {"7 \t", 7},
      {"+5", 5},
      {"-0", 0},
      {"32768", 32768},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", none},
      {"-2147483649", none},
      {"4294967297", none},
      {"99999999999999999999999", none},
      {"", none},
      {" ", none},
      {"-", none},
      {"+", none},
      {"abc", none},
      {"12abc", none},
      {"1 2", none},
      {"0x10", none},
      {"1e400", none},
      {"1.5", none},
      {"--1", none},
      {"5\0"s "9", none},
      {"\0"s "5", none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forms::TIniFile::ToInteger(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(Profile, MissingKeysAndSectionsGiveTheDefault) {
  const std::string dir = TempDir();
  Spit(dir + "/p.ini", "[Other]\nKey=5\n[App]\nKey With Spaces=9\nEmpty=\n");
  forms::TIniFile ini(dir + "/p.ini");
  // The blanks belong to the key's name, and the default of -1 differs from the stored 9, so a
  // result of 9 can come from the file alone.
  EXPECT_EQ(ini.ReadInteger("App", "Key With Spaces", -1), 9);
  EXPECT_EQ(ini.ReadInteger("App", "Key", -1), -1);  // only in another section
  EXPECT_EQ(ini.ReadInteger("Nope", "Key", -7), -7);
  EXPECT_EQ(ini.ReadInteger("App", "Empty", -1), -1);  // present but no number
  EXPECT_TRUE(ini.ReadBool("App", "Missing", true));
  // The same empty entry is read with both defaults, which shows that the answer is the default
  // and not a fixed value for an empty text.
  EXPECT_TRUE(ini.ReadBool("App", "Empty", true));
  EXPECT_FALSE(ini.ReadBool("App", "Empty", false));
  std::system(("rm -rf " + dir).c_str());
}

TEST(Profile, SaveKeepsForeignEntriesAndReplacesInPlace) {
  const std::string dir = TempDir();
  const std::string path = dir + "/p.ini";
  Spit(path, "; a comment\n[Other]\nfoo=bar\n\n[App]\nA=1\nForeign Key=x\n");
  forms::TIniFile ini(path);
  // A exists and keeps its place in front of the foreign key, the new key goes to the end of its
  // section, and a section the file lacks is appended after a blank line.
  ini.WriteInteger("App", "A", -3);
  ini.WriteBool("App", "New Key draw", true);
  ini.WriteString("Fresh", "k", "v");
  ASSERT_TRUE(ini.Save()) << ini.Error();
  EXPECT_EQ(Slurp(path),
            "; a comment\n[Other]\nfoo=bar\n\n[App]\nA=-3\nForeign Key=x\nNew Key draw=1\n"
            "\n[Fresh]\nk=v\n");
  // Nothing of the temporary file is left beside it.
  EXPECT_EQ(std::system(("test $(ls -A " + dir + " | wc -l) -eq 1").c_str()), 0);
  std::system(("rm -rf " + dir).c_str());
}

// A save killed before its rename leaves a temporary file; the next save
// clears old ones away, and leaves a fresh one (another save may be writing
// it) and every other file alone.
TEST(Profile, SaveRemovesTemporariesOfKilledSaves) {
  const std::string dir = TempDir();
  const std::string path = dir + "/p.ini";
  // The name of a temporary is a dot, the settings file's name, a dot and six characters. The
  // third name below has three characters in the last part, so it is not taken for one.
  const std::string stale = dir + "/.p.ini.Ab12Cd";
  const std::string fresh = dir + "/.p.ini.Ef34Gh";
  const std::string other = dir + "/.p.ini.old";
  for (const auto& f : {stale, fresh, other}) Spit(f, "[App]\nA=1\n");
  // The two entries are the access and the modification time, both an hour back. The fresh file
  // keeps the time of its creation a moment ago.
  const timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
  // This file is made old as well, so its name and not its age is what has to protect it.
  ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), old, 0), 0);
  forms::TIniFile ini(path);
  ini.WriteInteger("App", "A", 2);
  ASSERT_TRUE(ini.Save()) << ini.Error();
  EXPECT_FALSE(std::ifstream(stale).good());
  EXPECT_TRUE(std::ifstream(fresh).good());
  EXPECT_TRUE(std::ifstream(other).good());
  EXPECT_EQ(Slurp(path), "[App]\nA=2\n");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Profile, ReadOnlyFileIsNotReplaced) {
  const std::string dir = TempDir();
  const std::string path = dir + "/p.ini";
  Spit(path, "[App]\nA=1\n");
  // The directory stays writable, so a temporary file renamed over this one would succeed. Save
  // has to look at the mode of the target itself and give up.
  chmod(path.c_str(), 0444);
  forms::TIniFile ini(path);
  ini.WriteInteger("App", "A", 2);
  EXPECT_FALSE(ini.Save());
  EXPECT_NE(ini.Error().find("p.ini"), std::string::npos);
  EXPECT_EQ(Slurp(path), "[App]\nA=1\n");
  std::system(("rm -rf " + dir).c_str());
}

TEST(Profile, UnwritableDirectoryAndDirectoryInPlaceOfTheFile) {
  const std::string dir = TempDir();
  mkdir((dir + "/p.ini").c_str(), 0700);
  forms::TIniFile ini(dir + "/p.ini");
  // A directory under the file's name already fails the reading, so the error is set by the
  // constructor, before a save is tried.
  EXPECT_FALSE(ini.Error().empty());
  ini.WriteInteger("App", "A", 2);
  EXPECT_FALSE(ini.Save());
  forms::TIniFile nowhere("/nonexistent-dir/p.ini");
  nowhere.WriteInteger("App", "A", 2);
  EXPECT_FALSE(nowhere.Save());
  // The message has to name the path, since it is what tells a user which place could not be
  // written.
  EXPECT_NE(nowhere.Error().find("/nonexistent-dir"), std::string::npos);
  std::system(("rm -rf " + dir).c_str());
}

// ---- track bar -------------------------------------------------------------

class CountingBar : public forms::TTrackBar {
 public:
  CountingBar() : forms::TTrackBar(nullptr) {}
  // One entry for each call of Change, in order, so a test can check how often it came as well as
  // the values.
  std::vector<int> changes;
  // The key goes straight to the widget as a press and a release, so the bar needs neither the
  // focus nor a visible window.
  void Key(int key) { QTest::keyClick(this, static_cast<Qt::Key>(key)); }

 protected:
  // The position is read inside the call, so the list also proves that the new position is in
  // place before Change runs.
  void Change() override { changes.push_back(Position()); }
};

TEST(TrackBar, DefaultsAndPositionSetter) {
  CountingBar bar;
  EXPECT_EQ(bar.width(), 200);
  EXPECT_EQ(bar.LineSize(), 1);
  EXPECT_EQ(bar.PageSize(), 5);
  bar.SetRange(5, 31);  // the range alone never calls Change
  EXPECT_EQ(bar.Position(), 5);
  EXPECT_TRUE(bar.changes.empty());
  bar.SetPosition(20);
  bar.SetPosition(20);  // unchanged: nothing
  bar.SetPosition(99);  // clamped to Max
  bar.SetPosition(-4);  // clamped to Min
  bar.SetPosition(3);   // clamps to 5 = current: nothing
  // Five settings leave three entries, because a value is clamped before it is compared with the
  // current one: 99 becomes 31 and -4 becomes 5, while the later 3 also becomes 5 and changes
  // nothing.
  EXPECT_EQ(bar.changes, (std::vector<int>{20, 31, 5}));
}

TEST(TrackBar, KeysOfTheBase) {
  // Page Up is the larger direction: 10 goes to 15, and 29 would reach 34 but stops at 31. The
  // base ignores Up and Down.
  const struct {
    int key;
    int from;
    int to;
  } cases[] = {
      {Qt::Key_Right, 10, 11}, {Qt::Key_Left, 10, 9},     {Qt::Key_PageUp, 10, 15},
      {Qt::Key_PageDown, 10, 5}, {Qt::Key_PageUp, 29, 31}, {Qt::Key_Home, 10, 0},
      {Qt::Key_End, 10, 31},   {Qt::Key_Up, 10, 10},      {Qt::Key_Down, 10, 10},
  };
  for (const auto& c : cases) {
    CountingBar bar;
    bar.SetRange(0, 31);
    bar.SetPosition(c.from);
    // Going to the start position has called Change itself, and that entry must not be counted
    // with the key's.
    bar.changes.clear();
    bar.Key(c.key);
    EXPECT_EQ(bar.Position(), c.to) << "key " << c.key << " from " << c.from;
    // A page from 10 to 15 is one Change, not five, and a key that leaves the position alone makes
    // none.
    EXPECT_EQ(bar.changes.size(), c.from == c.to ? 0u : 1u);
  }
}

TEST(TrackBar, DraggingPassesEveryValue) {
  CountingBar bar;
  bar.SetRange(0, 10);
  bar.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
  // The thumb sits at the groove's left end for position 0.
  const int y = bar.height() / 2;
  QTest::mousePress(&bar, Qt::LeftButton, {}, QPoint(6, y));
  // A single move carries the pointer across the whole groove. The bar still has to report the
  // values in between, which the list from 1 to 10 checks.
  QTest::mouseMove(&bar, QPoint(bar.width() - 6, y));
  QTest::mouseRelease(&bar, Qt::LeftButton, {}, QPoint(bar.width() - 6, y));
  EXPECT_EQ(bar.changes, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// ---- layout report ---------------------------------------------------------

TEST(LayoutLog, AShownFormReportsItsVisibleControlsInClientCoordinates) {
  const std::string dir = TempDir();
  const std::string path = dir + "/layout.log";
  // The log is a setting of the whole process and not of one form, so it is made before the form
  // is shown and is switched off again further down.
  forms::SetLayoutLog(QString::fromStdString(path));
  forms::TForm::Design design;
  // The report puts captions between double quotes, so quotes inside a caption are written as
  // single ones to keep a line parseable.
  design.caption = "Say \"what\"";
  design.width = 120;
  design.height = 80;
  // With this flag the width and height are those of the client area, which is why the report
  // gives exactly 120 and 80.
  design.client_sized = true;
  forms::TForm form(design);
  forms::TCheckBox box(&form);
  // The ampersand marks the shortcut letter and is left out of the report.
  box.setText("&Box");
  box.setGeometry(5, 6, 50, 20);
  QWidget panel(&form);
  panel.setGeometry(10, 30, 60, 40);
  // The label lies in the panel and not in the form, so its place is added to the panel's: 10 + 2
  // = 12 and 30 + 3 = 33.
  forms::TLabel label(&panel);
  label.setText("Inner");
  label.setGeometry(2, 3, 30, 14);
  forms::TCheckBox hidden(&form);
  hidden.setText("Hidden");
  // The hidden box must be missing from the report expected below.
  hidden.hide();

  form.Present();
  // The window's id is part of the first line and differs from run to run, so the expected text is
  // put together after Present.
  const std::string id = "0x" + QString::number(form.winId(), 16).toStdString();
  const std::string report = "form " + id +
                             " \"Say 'what'\" 120 80\n"
                             "control QCheckBox \"Box\" 5 6 50 20\n"
                             "control QWidget \"\" 10 30 60 40\n"
                             "control QLabel \"Inner\" 12 33 30 14\n";
  EXPECT_EQ(Slurp(path), report);

  // Each showing appends a report; without a file nothing is written.
  form.hide();
  form.show();
  EXPECT_EQ(Slurp(path), report + report);
  forms::SetLayoutLog({});
  form.hide();
  form.show();
  EXPECT_EQ(Slurp(path), report + report);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// ---- check box and glyph button -------------------------------------------

TEST(CheckBox, ClickTogglesAndSetIsNoClick) {
  struct Box : forms::TCheckBox {
    Box() : forms::TCheckBox(nullptr) {}
    int clicks = 0;
    void Click() override {
      ++clicks;
      // The override replaces the base's Click, so the count is made first and the call is then
      // passed on.
      forms::TCheckBox::Click();
    }
  } box;
  EXPECT_EQ(box.height(), 20);
  box.SetChecked(true);
  EXPECT_EQ(box.clicks, 0);
  box.click();
  EXPECT_EQ(box.clicks, 1);
  // The box was set before the click, so one toggle leaves it clear.
  EXPECT_FALSE(box.Checked());
}

TEST(GlyphButton, ToggleOfItsOwnGroupFlipsOnEachClick) {
  QWidget owner;
  forms::TGlyphButton a(&owner), b(&owner);
  for (auto* btn : {&a, &b}) {
    btn->resize(18, 12);
    // Each button is the one member of its group, and this setting goes with the group being left
    // with no button down.
    btn->SetAllowAllUp(true);
  }
  a.SetGroupIndex(1);
  b.SetGroupIndex(2);
  // The button goes down here, up with the first click and down again with the second; the other
  // one starts up and goes down with its single click.
  a.SetDown(true);  // not a click
  QTest::mouseClick(&a, Qt::LeftButton);
  EXPECT_FALSE(a.Down());
  QTest::mouseClick(&a, Qt::LeftButton);
  QTest::mouseClick(&b, Qt::LeftButton);
  EXPECT_TRUE(a.Down());
  EXPECT_TRUE(b.Down());
}

// ---- bitmaps and gradient --------------------------------------------------

TEST(Bitmaps, Os2BitmapDecodesAndNamesIgnoreCase) {
  // 2 x 2, 1 bit per pixel; palette black, white; rows bottom-up, 4 bytes each.
  static const uint8_t bmp[] = {
      'B', 'M', 40, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0,    // file header
      12,  0,   0,  0, 2, 0, 2, 0, 1, 0, 1,  0,          // info header
      0,   0,   0,  255, 255, 255,                       // palette (BGR)
      0x40, 0, 0, 0,                                     // bottom row: black, white
      0x80, 0, 0, 0,                                     // top row: white, black
  };
  forms::RegisterBitmap("Tiny", bmp);
  // The name is registered as Tiny, so finding it in other letter case shows that the lookup
  // ignores case.
  const QImage img = forms::LoadBitmap("tINY").toImage();
  ASSERT_EQ(img.size(), QSize(2, 2));
  EXPECT_EQ(img.pixelColor(0, 0), QColor(Qt::white));
  EXPECT_EQ(img.pixelColor(1, 0), QColor(Qt::black));
  EXPECT_EQ(img.pixelColor(0, 1), QColor(Qt::black));
  EXPECT_EQ(img.pixelColor(1, 1), QColor(Qt::white));
  // An unknown name gives a null pixmap and no error, so callers have to test for it.
  EXPECT_TRUE(forms::LoadBitmap("nothing").isNull());
  // Cut short, wrong magic, a Windows info header: no image, no crash.
  EXPECT_TRUE(forms::DecodeOs2Bitmap(std::span(bmp, sizeof bmp - 1)).isNull());
  // The damaged copies differ from the good bitmap in one byte at a time, so a refusal has a
  // single cause.
  uint8_t bad[sizeof bmp];
  std::copy(std::begin(bmp), std::end(bmp), bad);
  bad[0] = 'X';
  EXPECT_TRUE(forms::DecodeOs2Bitmap(bad).isNull());
  // The magic is put right again before the header is damaged, or the old fault would hide the new
  // one.
  bad[0] = 'B';
  bad[14] = 40;
  EXPECT_TRUE(forms::DecodeOs2Bitmap(bad).isNull());
}

TEST(Gradient, OneColourStepPerColumnFromStartToEnd) {
  const QColor a(0xFF, 0xFA, 0xFA), b(0x70, 0x80, 0x90);
  EXPECT_EQ(forms::TGradient::ColumnColour(a, b, 0, 282), a);
  // Columns count from 0, so 281 is the last of 282, and it has to reach the end colour exactly
  // rather than stop one step short.
  EXPECT_EQ(forms::TGradient::ColumnColour(a, b, 281, 282), b);
  const QColor mid = forms::TGradient::ColumnColour(a, b, 140, 282);
  EXPECT_LT(mid.red(), a.red());
  EXPECT_GT(mid.red(), b.red());
  // Painted: the leftmost and rightmost columns of a panel.
  QWidget owner;
  owner.resize(282, 40);
  // No size is given to the gradient: it takes its owner's, as the checks after showing and after
  // resizing prove.
  forms::TGradient g(&owner, a, b);
  owner.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
  EXPECT_EQ(g.size(), owner.size());  // fills the client area
  const QImage shot = g.grab().toImage();
  EXPECT_EQ(shot.pixelColor(0, 10), a);
  EXPECT_EQ(shot.pixelColor(281, 10), b);
  owner.resize(282, 90);
  // Lets events still waiting after the resize arrive before the gradient's size is compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(g.size(), owner.size());  // and follows it
}

TEST(Gradient, ClicksCountFromTheBottomLeft) {
  QWidget owner;
  owner.resize(100, 50);
  forms::TGradient g(&owner, Qt::white, Qt::black);
  Qt::MouseButton button = Qt::NoButton;
  // Values that no click can give, so a handler that was not called shows up in the checks.
  int x = -1, y = -1;
  g.OnMouseClick = [&](Qt::MouseButton b, Qt::KeyboardModifiers, int cx, int cy) {
    button = b;
    x = cx;
    y = cy;
  };
  QTest::mouseClick(&g, Qt::RightButton, {}, QPoint(10, 40));
  EXPECT_EQ(button, Qt::RightButton);
  EXPECT_EQ(x, 10);
  // Heights count upwards from 0 at the bottom row: 50 - 1 - 40 = 9.
  EXPECT_EQ(y, 9);
}

// ---- thread ----------------------------------------------------------------

class Counter : public forms::TThread {
 public:
  // Both pointers belong to the test, whose variables have to outlive the thread. A null gone
  // means that the end of the object is not recorded.
  explicit Counter(std::atomic<int>* passes, std::atomic<bool>* gone)
      : passes_(passes), gone_(gone) {}
  ~Counter() override {
    // This is how a test sees that a thread object which frees itself was really destroyed.
    if (gone_) gone_->store(true);
  }

 protected:
  void Execute() override {
    // The flag is looked at after a pass, so a thread that was terminated before its start still
    // makes one.
    do {
      passes_->fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (!Terminated());
  }

 private:
  std::atomic<int>* passes_;
  std::atomic<bool>* gone_;
};

TEST(Thread, SuspendedUntilResumedAndFreesItselfWhenTerminated) {
  std::atomic<int> passes{0};
  std::atomic<bool> gone{false};
  // The pointer is not deleted here, because the object frees itself when it ends; from the call
  // of Terminate on, the test uses the handle alone.
  auto* t = new Counter(&passes, &gone);
  t->SetFreeOnTerminate(true);
  t->SetPriority(forms::TThread::Priority::Normal);
  // The handle is taken while the object is certain to exist, and it stays usable after the object
  // has gone.
  const auto handle = t->GetHandle();
  // Gives a thread that had started too early the time to count a pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(passes.load(), 0);  // created suspended
  t->Resume();
  while (passes.load() == 0) std::this_thread::yield();
  handle.Terminate();
  handle.Wait();
  EXPECT_TRUE(handle.Finished());
  EXPECT_TRUE(gone.load());  // freed before the wait ended
  handle.Terminate();        // the object is gone; the handle still answers
}

// Ends, and frees itself, while Resume may still be running: Resume must
// not touch the object after the start (ASan and TSan see it when it does).
class EndsAtOnce : public forms::TThread {
 protected:
  void Execute() override {}
};

TEST(Thread, ASelfFreeingThreadMayEndBeforeResumeReturns) {
  // Whether the thread ends before Resume returns is a matter of timing, so one round could miss
  // the overlap.
  for (int i = 0; i < 200; ++i) {
    auto* t = new EndsAtOnce;
    t->SetFreeOnTerminate(true);
    const auto handle = t->GetHandle();
    t->Resume();
    // The limit turns a thread that does not end into a failed test instead of a hanging one.
    ASSERT_TRUE(handle.WaitFor(std::chrono::seconds(5)));
  }
}

TEST(Thread, OneTerminatedPassStillRuns) {
  std::atomic<int> passes{0};
  Counter t(&passes, nullptr);
  t.Terminate();
  // Terminate came first, but the thread still has to be started for Execute to run, and WaitFor
  // ends before the object on the stack is destroyed.
  t.Resume();
  t.WaitFor();
  EXPECT_EQ(passes.load(), 1);
}

}  // namespace
