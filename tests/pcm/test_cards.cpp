/*
 * Builds the plain data a test driver is started from. Control lists and PCM instances are made
 * separately, card_of joins them under a driver name, and config_with wraps that one card with a
 * clock mode. Nothing is shared between calls, so a test may change a returned instance or config
 * before passing it on.
 */
#include "test_cards.h"

#include "in_process.h"

namespace velgor::testing {

using driver::ControlType;

std::vector<driver::Control> emu_controls(uint32_t sends, int64_t master) {
  std::vector<driver::Control> out;
  // Each round adds the same two names again; only the last argument, 0 to 2, tells the copies
  // apart. The value lists are as long as the count: 12 sends give 12 values of 100.
  for (uint32_t ci = 0; ci < 3; ++ci) {
    out.push_back(make_control("EMU10K1 PCM Send Volume", ControlType::Integer, sends, 0, 255,
                               std::vector<int64_t>(sends, 100), ci));
    out.push_back(make_control("EMU10K1 PCM Send Routing", ControlType::Integer, sends, 0, 63,
                               std::vector<int64_t>(sends, 5), ci));
  }
  out.push_back(make_control("Wave Surround Playback Volume", ControlType::Integer, 2, 0, 100,
                             {50, 50}));
  out.push_back(make_control("Wave Center Playback Volume", ControlType::Integer, 1, 0, 100, {50}));
  out.push_back(make_control("Wave LFE Playback Volume", ControlType::Integer, 1, 0, 100, {50}));
  out.push_back(
      make_control("Headphone Center Playback Switch", ControlType::Boolean, 1, 0, 1, {0}, 1));
  out.push_back(
      make_control("Headphone LFE Playback Switch", ControlType::Boolean, 1, 0, 1, {0}, 1));
  out.push_back(
      make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {master, master}));
  return out;
}

std::vector<driver::Control> ymf_controls() {
  // The switches start off and the volumes below 31, so a test comparing samples must first raise
  // the master from 20, as open_on does.
  return {make_control("Shared Rear/Line-In Switch", ControlType::Boolean, 1, 0, 1, {0}),
          make_control("Surround Playback Switch", ControlType::Boolean, 2, 0, 1, {0, 0}),
          make_control("Surround Playback Volume", ControlType::Integer, 2, 0, 31, {3, 3}),
          make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {20, 20})};
}

std::vector<driver::Control> cmi_controls() {
  return {make_control("Four Channel Mode", ControlType::Boolean, 1, 0, 1, {0}),
          make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {20, 20})};
}

driver::PcmInstance instance(std::string name, uint32_t playback_channels, uint32_t fixed_rate) {
  driver::PcmInstance p;
  p.name = std::move(name);
  for (auto* c : {&p.playback, &p.capture}) {
    c->present = true;
    c->min_channels = 1;
    c->max_channels = 2;
    c->rate_min = 8000;
    c->rate_max = 48000;
    // With 0 the list stays as constructed. With 48000 a 24000 Hz stream has to be converted,
    // although rate_min and rate_max still span it.
    if (fixed_rate) c->rates = {fixed_rate};
    c->buffer_bytes_max = 65536;
    // 1024 periods of 64 bytes fill the 65536-byte buffer exactly.
    c->period_bytes_min = 64;
    c->period_bytes_max = 65536;
    c->periods_min = 2;
    c->periods_max = 1024;
  }
  // Must follow the loop, which sets 2 for both directions; capture keeps that 2.
  p.playback.max_channels = playback_channels;
  return p;
}

driver::Card card_of(std::string driver_name, std::vector<driver::Control> controls,
                     std::vector<driver::PcmInstance> pcms) {
  if (controls.empty()) {
    controls.push_back(
        make_control("Master Playback Volume", ControlType::Integer, 2, 0, 31, {31, 31}));
  }
  driver::Card card = make_card(std::move(driver_name), std::move(controls));
  card.pcms = std::move(pcms);
  return card;
}

driver::Config config_with(driver::Card card, driver::ClockMode clock) {
  driver::Config config;
  config.cards.push_back(std::move(card));
  config.clock = clock;
  return config;
}

}  // namespace velgor::testing
