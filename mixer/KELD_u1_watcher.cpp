// The change watcher: waits for mixer changes on card 0 and holds the card
// at the records' values, or takes small outside changes over.
#include <cstdlib>

#include "KELD_u1.h"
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

void TAgrValThread::Execute() {
  do {
    const auto r = static_cast<int16_t>(velgor_mixer_wait(kCard, kWaitTimeout));
    if (r == VELGOR_ETIMEDOUT) continue;  // a quiet pass: nothing is read or written
    if (r < VELGOR_ETIMEDOUT) {
      // The user-interface thread shows the message and ends the program;
      // this thread has nothing left to do.
      form_->PostDriverError(r);
      return;
    }
    Scan();
  } while (!Terminated());
}

void TAgrValThread::Scan() {
  auto& records = *form_->EqCtls;
  const bool less = LessAgression.load();
  for (int i = 1; i <= kChannels && !Terminated(); ++i) {
    TEqCtl& e = records[static_cast<size_t>(i)];
    if (!e.Avail) continue;
    const bool stereo = Stereo[static_cast<size_t>(i)].Vol;

    // Index 1 is compared on mono channels too: there the card reads 0 for it
    // and the record holds 0, so it never counts as a difference.
    const bool differs = e.Val1.load() != velgor_mixer_get_value(kCard, e.VolID, 0) ||
                         e.Val2.load() != velgor_mixer_get_value(kCard, e.VolID, 1);
    if (differs) {
      const int32_t card0 = velgor_mixer_get_value(kCard, e.VolID, 0);
      if (less && Near(e.Val1.load(), card0)) {
        if (e.Val1.load() != card0) {
          e.Val1.store(card0);  // the record before the slider
          if (e.Draw) form_->PostTakeOver(i, false);
        }
      } else {
        velgor_mixer_put_value(kCard, e.VolID, e.Val1.load(), 0);
      }
      if (stereo) {
        const int32_t card1 = velgor_mixer_get_value(kCard, e.VolID, 1);
        if (e.Val2.load() != card1) {
          if (less && Near(e.Val2.load(), card1)) {
            e.Val2.store(card1);
            if (e.Draw) form_->PostTakeOver(i, true);
          } else {
            velgor_mixer_put_value(kCard, e.VolID, e.Val2.load(), 1);
          }
        }
      }
    }

    const int32_t w = e.Off ? 0 : 1;
    if (velgor_mixer_get_value(kCard, e.SwID, 0) != w) velgor_mixer_put_value(kCard, e.SwID, w, 0);
    if (Stereo[static_cast<size_t>(i)].Sw && velgor_mixer_get_value(kCard, e.SwID, 1) != w) {
      velgor_mixer_put_value(kCard, e.SwID, w, 1);
    }
  }
}
