// A host card whose every call into its plugin runs on the card's own
// thread with a deadline (CardThread): control requests and stream opens
// answer through the core's Post, and the card's streams are served on that
// thread (device_side()), which also watches the control device and the
// streams' devices. A call past its deadline fails as a device that went
// away, and the card is lost; it is opened again, on a thread of its own,
// once its device can be had again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/card_model.h"

namespace velgor::driver {

// Makes the card behind `open` (called on the card's thread; it may block,
// and throws HostCardError when the device cannot be served). `reach` says
// why the device can no longer be had, or nothing while it can; it is
// called a few times a second on a thread of its own, beside the card's
// calls, so it touches nothing the card holds. Throws HostCardError when
// `open` does, or does not return in time.
std::shared_ptr<CardModel> guarded_card(std::function<std::shared_ptr<CardModel>()> open,
                                        std::function<std::optional<std::string>()> reach, const std::string& source);

}  // namespace velgor::driver
