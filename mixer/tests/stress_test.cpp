// Both threads at once: another program writes the card while the user
// drags sliders, clicks boxes and locks and the layout is rebuilt. Run it
// under ThreadSanitizer (-DVELGOR_TSAN=ON) to check the sharing itself.
#include <QTest>

#include <atomic>
#include <random>
#include <thread>

#include "mixer_fixture.h"
#include "velgor.h"

namespace mixertest {
namespace {

using namespace std::chrono_literals;

std::string FullIni() {
  std::string s = "[Quorvane]\n";
  for (int i = 1; i <= kChannels; ++i) {
    const std::string vol = CtlNames[i].Vol;
    s += vol + "=10\n" + vol + "2=12\n" + vol + " lock=" + (i % 2 ? "1" : "0") + "\n";
  }
  return s;
}

using Stress = MixerTest;

TEST_F(Stress, OutsideWritesWhileTheUserDragsAndTheLayoutIsRebuilt) {
  Start(velgor::driver::default_card(), FullIni());
  ASSERT_TRUE(messages_.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> outside_writes{0};
  std::thread outside([&] {
    std::mt19937 rng(1);
    for (int n = 0; n < 400 && !stop; ++n) {
      const int i = 1 + static_cast<int>(rng() % kChannels);
      if (rng() % 4 == 0) {
        velgor_mixer_put_value_by_name(0, CtlNames[i].Sw, static_cast<int32_t>(rng() % 2), 0, 0);
      } else {
        velgor_mixer_put_value_by_name(0, CtlNames[i].Vol, static_cast<int32_t>(rng() % 16),
                                       static_cast<int32_t>(rng() % 2), 0);
      }
      outside_writes.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::mt19937 rng(2);
  int rebuilds = 0;
  while (outside_writes.load() < 400 && rebuilds < 200) {
    const int i = 1 + static_cast<int>(rng() % kChannels);
    TEqCtl& e = Rec(i);
    switch (rng() % 6) {
      case 0:
      case 1:
        if (TTB* tb = (rng() % 2 && e.TB2) ? e.TB2 : e.TB1) {  // a drag across the groove
          const int y = tb->height() / 2;
          const int x = tb->Thumb().center().x();
          QTest::mousePress(tb, Qt::LeftButton, {}, QPoint(x, y));
          QTest::mouseMove(tb, QPoint(static_cast<int>(rng() % 200), y));
          QTest::mouseRelease(tb, Qt::LeftButton, {}, QPoint(x, y));
        }
        break;
      case 2:
        if (e.CB) QTest::mouseClick(e.CB, Qt::LeftButton);
        break;
      case 3:
        if (e.LockBtn) QTest::mouseClick(e.LockBtn, Qt::LeftButton);
        break;
      case 4:
        form_->MI_laOnClick();
        break;
      case 5:
        ++rebuilds;
        RunLayout([&](TLCfgFrm& d) {
          for (int k = 1; k <= kChannels; ++k) d.CBA[k]->SetChecked(rng() % 3 != 0);
        });
        break;
    }
    QCoreApplication::processEvents();
  }
  stop = true;
  outside.join();

  // Quiet again: one more outside change wakes the watcher, after which the
  // card holds exactly what the records want and every shown slider shows it.
  if (LessAgression) form_->MI_laOnClick();
  velgor_mixer_put_value_by_name(0, "Master Playback Volume", 0, 0, 0);
  const auto settled = [&] {
    for (int i = 1; i <= kChannels; ++i) {
      TEqCtl& e = Rec(i);
      if (CardValue(CtlNames[i].Vol, 0) != e.Val1.load()) return false;
      if (Stereo[i].Vol && CardValue(CtlNames[i].Vol, 1) != e.Val2.load()) return false;
      if (CardValue(CtlNames[i].Sw, 0) != (e.Off ? 0 : 1)) return false;
      if (e.TB1 && e.TB1->Position() != e.Val1.load()) return false;
      if (e.TB2 && e.TB2->Position() != e.Val2.load()) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(settled, 30s));
  EXPECT_GT(rebuilds, 0);
  EXPECT_TRUE(halts_.empty());
}

}  // namespace
}  // namespace mixertest
