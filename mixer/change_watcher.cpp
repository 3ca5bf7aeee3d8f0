// The change watcher: waits for mixer changes on card 0 and holds the card
// at the records' values, or takes small outside changes over.
#include <cstdlib>

#include "change_watcher.h"
#include "mixer_window.h"
#include "velgor.h"

namespace {

constexpr int32_t kCard = 0;
constexpr int32_t kWaitTimeout = 10;
constexpr int64_t kTolerance = 2;

// In 64 bits: a card's value may be any 32-bit number.
bool Near(int32_t wanted, int32_t card) {
  return std::llabs(int64_t{wanted} - int64_t{card}) <= kTolerance;
}

}  // namespace

void ChangeWatcher::Execute() {
  do {
    const auto r = static_cast<int16_t>(velgor_mixer_wait(kCard, kWaitTimeout));
    if (r == VELGOR_ETIMEDOUT) continue;  // a quiet pass: nothing is read or written
    if (r < VELGOR_ETIMEDOUT) {
      // The user-interface thread shows the message and ends the program;
      // this thread has nothing left to do.
      window_->PostDriverError(r);
      return;
    }
    Scan(true);
  } while (!Terminated());
}

void ChangeWatcher::Scan(bool take_over_allowed) {
  auto& records = *window_->channels;
  const bool less = take_over_allowed && window_->options.less_aggressive.load();
  for (int i = 1; i <= kChannels && !Terminated(); ++i) {
    Channel& e = records[static_cast<size_t>(i)];
    if (!e.available) continue;
    const bool stereo = e.stereo_volume;

    // Index 1 is compared on mono channels too: there the card reads 0 for it
    // and the record holds 0, so it never counts as a difference.
    const bool differs = e.first_value.load() != velgor_mixer_get_value(kCard, e.volume_id, 0) ||
                         e.second_value.load() != velgor_mixer_get_value(kCard, e.volume_id, 1);
    if (differs) {
      const int32_t card0 = velgor_mixer_get_value(kCard, e.volume_id, 0);
      bool take_over = less;
      if (take_over && stereo && e.locked.load()) {
        // A locked pair moves as one: it takes over only an equal pair that
        // is near on both sides, else one side would follow and not the other.
        const int32_t card1 = velgor_mixer_get_value(kCard, e.volume_id, 1);
        take_over = card0 == card1 && Near(e.first_value.load(), card0) &&
                    Near(e.second_value.load(), card1);
      }
      if (take_over && Near(e.first_value.load(), card0)) {
        if (e.first_value.load() != card0) {
          e.first_value.store(card0);  // the record before the slider
          if (e.shown) window_->PostTakeOver(i, false);
        }
      } else {
        velgor_mixer_put_value(kCard, e.volume_id, e.first_value.load(), 0);
      }
      if (stereo) {
        const int32_t card1 = velgor_mixer_get_value(kCard, e.volume_id, 1);
        if (e.second_value.load() != card1) {
          if (take_over && Near(e.second_value.load(), card1)) {
            e.second_value.store(card1);
            if (e.shown) window_->PostTakeOver(i, true);
          } else {
            velgor_mixer_put_value(kCard, e.volume_id, e.second_value.load(), 1);
          }
        }
      }
    }

    const int32_t w = e.off ? 0 : 1;
    if (velgor_mixer_get_value(kCard, e.switch_id, 0) != w) {
      velgor_mixer_put_value(kCard, e.switch_id, w, 0);
    }
    if (e.stereo_switch && velgor_mixer_get_value(kCard, e.switch_id, 1) != w) {
      velgor_mixer_put_value(kCard, e.switch_id, w, 1);
    }
  }
}
