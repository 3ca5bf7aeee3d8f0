// Real sound cards and sound servers as driver cards, through alsa-lib:
// `--card alsa:NAME` and `--host-cards`. Kept apart from the core so that
// alsa-lib's headers meet none of the library's record definitions.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/card_model.h"

namespace velgor::driver {

// A device that cannot be served; the message says which and why.
class HostCardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the ALSA control device NAME ("hw:0", "default", "pulse", ...) and
// reads its controls and PCM devices. Throws HostCardError.
std::shared_ptr<CardModel> open_alsa_card(const std::string& name);

// Every card ALSA lists, as "hw:N".
std::vector<std::string> host_card_names();

}  // namespace velgor::driver
