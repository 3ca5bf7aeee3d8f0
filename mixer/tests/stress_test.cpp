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

// Gives every channel both volumes, 10 and 12, so the two sides can be told apart. Odd channels
// start locked and even ones unlocked: channel 1 gets " lock=1", channel 2 " lock=0".
std::string FullIni() {
  std::string s = "[Quorvane]\n";
  for (int i = 1; i <= kChannels; ++i) {
    const std::string vol = kCatalogue[i].volume;
    s += vol + "=10\n" + vol + "2=12\n" + vol + " lock=" + (i % 2 ? "1" : "0") + "\n";
  }
  return s;
}

using Stress = MixerTest;

TEST_F(Stress, OutsideWritesWhileTheUserDragsAndTheLayoutIsRebuilt) {
  Start(velgor::driver::default_card(), FullIni());
  // Checked before the thread exists: a failed ASSERT returns at once, and destroying a
  // std::thread that is still joinable ends the whole process.
  ASSERT_TRUE(messages_.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> outside_writes{0};
  std::thread outside([&] {
    // Each thread has its own generator, since std::mt19937 must not be shared unguarded. The
    // fixed seeds repeat the choices, not the interleaving.
    std::mt19937 rng(1);
    for (int n = 0; n < 400 && !stop; ++n) {
      const int i = 1 + static_cast<int>(rng() % kChannels);
      // About one write in four sets a switch to 0 or 1; the others set one side of a volume to
      // 0..15.
      if (rng() % 4 == 0) {
        velgor_mixer_put_value_by_name(0, kCatalogue[i].switch_name,
                                       static_cast<int32_t>(rng() % 2), 0, 0);
      } else {
        velgor_mixer_put_value_by_name(0, kCatalogue[i].volume, static_cast<int32_t>(rng() % 16),
                                       static_cast<int32_t>(rng() % 2), 0);
      }
      outside_writes.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::mt19937 rng(2);
  int rebuilds = 0;
  // Ends at 400 outside writes or 200 rebuilds, whichever comes first.
  while (outside_writes.load() < 400 && rebuilds < 200) {
    const int i = 1 + static_cast<int>(rng() % kChannels);
    Channel& e = Rec(i);
    switch (rng() % 6) {
      case 0:
      case 1:
        // Falls back to the first slider when the channel has no second one, and does nothing when
        // it has neither.
        if (VolumeSlider* tb = (rng() % 2 && e.second_slider)
                                   ? e.second_slider
                                   : e.first_slider) {  // a drag across the groove
          const int y = tb->height() / 2;
          // Taken before the press, so the release returns to where the thumb was when the drag
          // began.
          const int x = tb->Thumb().center().x();
          QTest::mousePress(tb, Qt::LeftButton, {}, QPoint(x, y));
          QTest::mouseMove(tb, QPoint(static_cast<int>(rng() % 200), y));
          QTest::mouseRelease(tb, Qt::LeftButton, {}, QPoint(x, y));
        }
        break;
      case 2:
        if (e.off_box) QTest::mouseClick(e.off_box, Qt::LeftButton);
        break;
      case 3:
        if (e.lock_button) QTest::mouseClick(e.lock_button, Qt::LeftButton);
        break;
      case 4:
        form_->ToggleLessAggressive();
        break;
      case 5:
        ++rebuilds;
        RunLayout([&](LayoutDialog& d) {
          // Checks about two boxes in three, so channels come and go between rebuilds.
          for (int k = 1; k <= kChannels; ++k) d.boxes[k]->SetChecked(rng() % 3 != 0);
        });
        break;
    }
    QCoreApplication::processEvents();
  }
  // Set before the join so that the thread leaves early if the rebuilds ran out first. After the
  // join no random write can disturb the settling below.
  stop = true;
  outside.join();

  // Quiet again: one more outside change wakes the watcher, after which the
  // card holds exactly what the records want and every shown slider shows it.
  if (form_->options.less_aggressive) form_->ToggleLessAggressive();
  velgor_mixer_put_value_by_name(0, "Master Playback Volume", 0, 0, 0);
  const auto settled = [&] {
    for (int i = 1; i <= kChannels; ++i) {
      Channel& e = Rec(i);
      if (CardValue(kCatalogue[i].volume, 0) != e.first_value.load()) return false;
      if (Rec(i).stereo_volume && CardValue(kCatalogue[i].volume, 1) != e.second_value.load())
        return false;
      // The record holds "off" while the card holds "on", so off must read as 0.
      if (CardValue(kCatalogue[i].switch_name, 0) != (e.off ? 0 : 1)) return false;
      if (e.first_slider && e.first_slider->Position() != e.first_value.load()) return false;
      if (e.second_slider && e.second_slider->Position() != e.second_value.load()) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitUntil(settled, 30s));
  // Without a single rebuild the run would not have tested the layout against the outside writes.
  EXPECT_GT(rebuilds, 0);
  EXPECT_TRUE(halts_.empty());
}

}  // namespace
}  // namespace mixertest
