/*
 * Builds the driver configurations that the library tests run on, with one card covering several
 * control types, a second control index, a negative range and a name of full length.
 */
#include "fixtures.h"

namespace velgor::testing {

const char* const kLongControlName = "Long Name Playback Volume Of Forty Three Ch";

driver::Card test_card(std::string driver_name) {
  using T = driver::ControlType;
  // The position in this list decides the numeric identifier, counted from 1, so a control
  // inserted in the middle shifts the later ones away from TestId. New controls belong at the end,
  // together with kTestControls.
  return make_card(std::move(driver_name),
                   {
                       make_control("Master Playback Switch", T::Boolean, 1, 0, 1, {1}),
                       make_control("Master Playback Volume", T::Integer, 2, 0, 31, {20, 20}),
                       make_enumerated("Capture Source", {"Mic", "CD", "Line", "Mix"}, {0}),
                       make_control("Big Counter", T::Integer64, 1, 0, 5'000'000'000,
                                    {kBigCounterStart}),
                       make_control("Raw Bytes", T::Bytes, 4, 0, 0, {}),
                       make_control("Front Playback Volume", T::Integer, 1, 0, 31, {7}, 1),
                       make_control("Balance", T::Integer, 1, -10, 10, {0}),
                       make_control(kLongControlName, T::Integer, 1, 0, 15, {3}),
                   });
}

driver::Config config_of(std::vector<driver::Card> cards) {
  driver::Config config;
  config.cards = std::move(cards);
  return config;
}

driver::Config two_cards() { return config_of({test_card(), test_card("Audigy2")}); }

}  // namespace velgor::testing
