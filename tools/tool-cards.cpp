/*
 * Turns a card number or a library result into message text for the tools; nothing is printed
 * here, so callers pass the text to report().
 */
#include "tool-cards.h"

#include "velgor.h"

namespace velgor::tools {

std::string startup_text() {
  // Stays null when the library sets no reason, and a null pointer must not be appended to a
  // string.
  const char* reason = nullptr;
  velgor_startup_result(&reason);
  return std::string("the library ") + (reason ? reason : "gave no start-up reason");
}

std::string card_unusable(int32_t card) {
  const int32_t cards = velgor_get_cards();
  const std::string name = "card " + std::to_string(card);
  // With 2 cards, card 1 passes and card 2 ends in "(cards 0 to 1)"; a negative count passes no
  // card.
  if (card >= 0 && card < cards) return "";
  if (cards < 0) return name + " cannot be used: " + startup_text();
  if (cards == 0) return name + " does not exist: the driver reports no cards";
  return name + " does not exist (cards 0 to " + std::to_string(cards - 1) + ")";
}

bool card_gone(int32_t card) { return velgor_mixer_wait(card, 0) == VELGOR_ENODEV; }

std::string uncounted_text(int32_t card, int32_t code) {
  return "card " + std::to_string(card) + ": its PCM instances could not be counted (" +
         std::to_string(code) +
         "): the driver failed the request, or reported more than a card can have";
}

std::string gone_text(int32_t card) {
  return "card " + std::to_string(card) +
         " is gone (its sound server ended, or it was unplugged); 'velgor-ctl cards' lists the "
         "cards still there";
}

}  // namespace velgor::tools
