// Start-up: the driver version check and the card table. Runs once when the
// library is loaded (load.cpp); tests run it again after replacing the
// transport, and each run starts from an empty table.
#include "cards/startup.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cards/cards.h"
#include "channel/channel.h"
#include "velgor.h"

namespace velgor {
namespace {

struct CardEntry {
  snd_ctl_elem_id* controls = nullptr;
  int32_t control_count = 0;
};

// Written only by startup(), read-only afterwards.
int32_t g_card_count = ERR_REQUEST_FAILED;
CardEntry g_table[MAX_CARDS];
bool g_started = false;
int32_t g_result = ERR_REQUEST_FAILED;
char g_reason[256] = "the library start-up has not run";

void release_table() {
  for (CardEntry& entry : g_table) {
    std::free(entry.controls);
    entry = CardEntry{};
  }
  g_card_count = ERR_REQUEST_FAILED;
}

__attribute__((format(printf, 1, 2))) void set_reason(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_reason, sizeof g_reason, format, args);
  va_end(args);
}

// What the channel said about the last failed request, to end a reason with.
std::string why() {
  const std::string failure = channel::last_failure();
  return failure.empty() ? std::string() : ": " + failure;
}

// A refused library keeps nothing: no card is valid and every call fails.
int32_t refuse(int32_t code) {
  release_table();
  g_started = false;
  g_result = code;
  return code;
}

// Reads one card's control list on one device handle: the count again, then
// the list into a zeroed buffer of exactly count x 64 bytes.
int32_t read_control_list(int32_t card) {
  const int handle = channel::open_device();
  if (handle < 0) {
    set_reason("card %d: the driver device could not be opened to read its control list%s", card,
               why().c_str());
    return ERR_REQUEST_FAILED;
  }
  int32_t word = card;
  int32_t count = 0;
  int status = channel::send_request(handle, REQ_GET_CTL_COUNT, &word, sizeof word, &count,
                                     sizeof count);
  if (status != wire::kStatusOk) {
    channel::close_device(handle);
    set_reason("card %d: the control count request failed%s", card, why().c_str());
    return ERR_REQUEST_FAILED;
  }
  if (count < 1) {
    channel::close_device(handle);
    set_reason("card %d has no controls", card);
    return ERR_BAD_CARD;
  }
  if (static_cast<uint32_t>(count) > wire::kMaxControls) {
    channel::close_device(handle);
    set_reason("card %d reports %d controls, more than the %u a list can hold", card, count,
               wire::kMaxControls);
    return ERR_REQUEST_FAILED;
  }
  auto* list = static_cast<snd_ctl_elem_id*>(std::calloc(static_cast<size_t>(count),
                                                         sizeof(snd_ctl_elem_id)));
  if (!list) {
    channel::close_device(handle);
    set_reason("card %d: no memory for its list of %d controls", card, count);
    return ERR_NO_MEMORY;
  }
  word = card;
  status = channel::send_request(handle, REQ_GET_CTL_LIST, &word, sizeof word, list,
                                 static_cast<uint32_t>(count) * sizeof(snd_ctl_elem_id));
  channel::close_device(handle);
  if (status != wire::kStatusOk) {
    std::free(list);
    set_reason("card %d: the control list request failed%s", card, why().c_str());
    return ERR_REQUEST_FAILED;
  }
  for (int32_t i = 0; i < count; ++i) channel::end_text(list[i].name);
  g_table[card].controls = list;
  // The list's own count: the one its buffer was sized by.
  g_table[card].control_count = count;
  return 0;
}

}  // namespace

namespace cards {

int32_t startup() {
  release_table();
  forget_instance_counts();
  g_started = false;

  int32_t version = 0;
  const int status = channel::request_once(REQ_GET_VERSION, nullptr, 0, &version, sizeof version);
  if (status == wire::kStatusNoDevice) {
    set_reason("%s", channel::last_failure().c_str());
    return refuse(ERR_DEVICE_OPEN);
  }
  if (status != wire::kStatusOk) {
    set_reason("the driver did not answer the version request (transport status %d)%s", status,
               why().c_str());
    return refuse(ERR_REQUEST_FAILED);
  }
  if (version != REQUIRED_DRIVER_VERSION) {
    set_reason("driver version %d, need %d", version, REQUIRED_DRIVER_VERSION);
    return refuse(ERR_REQUEST_FAILED);
  }

  const int32_t reported = channel::request_out_word(REQ_GET_CARD_COUNT, nullptr);
  if (reported < 0) {
    // The library still loads; no card number is valid then.
    g_card_count = reported;
    g_started = true;
    g_result = 0;
    if (reported == ERR_REQUEST_FAILED) {
      set_reason("started, but the card count request failed%s: no card can be used",
                 why().c_str());
    } else {
      set_reason("started, but the driver reports %d cards: no card can be used", reported);
    }
    return 0;
  }
  // The table has MAX_CARDS entries; cards beyond them are not used.
  const int32_t count = reported > MAX_CARDS ? MAX_CARDS : reported;
  for (int32_t card = 0; card < count; ++card) {
    const int32_t first = channel::request_out_word(REQ_GET_CTL_COUNT, &card);
    if (first == ERR_REQUEST_FAILED) {
      set_reason("card %d: the control count request failed%s", card, why().c_str());
      return refuse(ERR_REQUEST_FAILED);
    }
    if (first < 1) {
      set_reason("card %d has no controls", card);
      return refuse(ERR_BAD_CARD);
    }
    if (const int32_t rc = read_control_list(card); rc != 0) return refuse(rc);
  }
  g_card_count = count;
  g_started = true;
  g_result = 0;
  if (reported > MAX_CARDS) {
    set_reason("started; the driver reports %d cards, the first %d are used", reported,
               MAX_CARDS);
  } else {
    set_reason("started with %d card%s", count, count == 1 ? "" : "s");
  }
  return 0;
}

}  // namespace cards

bool library_started() { return g_started; }

bool card_valid(int32_t card) { return card >= 0 && card < g_card_count && card < MAX_CARDS; }

const snd_ctl_elem_id* card_controls(int32_t card) {
  return card_valid(card) ? g_table[card].controls : nullptr;
}

int32_t card_control_count(int32_t card) {
  return card_valid(card) ? g_table[card].control_count : 0;
}

}  // namespace velgor

extern "C" {

int32_t velgor_startup_result(const char** reason) {
  if (reason) *reason = velgor::g_reason;
  return velgor::g_result;
}

int32_t velgor_get_cards(void) { return velgor::g_card_count; }

}  // extern "C"
