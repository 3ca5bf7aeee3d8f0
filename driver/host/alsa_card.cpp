/*
 * Presents an ALSA control device as a card: construction reads its information, mixer controls
 * and PCM instances into card_, and later reads and writes bring that copy up to date. After
 * attach, wake-ups arrive in on_ready, which rereads the control an event names and reports a
 * changed value or the loss of the card. numids_ runs parallel to card_.controls, and names_ to
 * the PCM instances, so an index into one is valid in the other. open_alsa_card gives guarded_card
 * one function that opens such a card and one that tests whether the device can be opened.
 */
#include "host/alsa_card.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "host/alsa_pcm.h"
#include "host/guarded_card.h"

namespace velgor::driver {
namespace {

// Types without a case here are handled as Integer.
ControlType type_of(snd_ctl_elem_type_t t) {
  switch (t) {
    case SND_CTL_ELEM_TYPE_BOOLEAN: return ControlType::Boolean;
    case SND_CTL_ELEM_TYPE_ENUMERATED: return ControlType::Enumerated;
    case SND_CTL_ELEM_TYPE_BYTES: return ControlType::Bytes;
    case SND_CTL_ELEM_TYPE_IEC958: return ControlType::Iec958;
    case SND_CTL_ELEM_TYPE_INTEGER64: return ControlType::Integer64;
    default: return ControlType::Integer;
  }
}

// Values the wire cannot carry: more than a value record holds.
bool fits_the_wire(const Control& c) {
  const ValueRoom room = value_room();
  switch (c.type) {
    case ControlType::Integer64: return c.count <= room.integer64s;
    case ControlType::Bytes: return c.count <= room.bytes;
    // The count plays no part here: the value is a fixed block of 24 status bytes.
    case ControlType::Iec958: return true;
    default: return c.count <= room.integers;
  }
}

// A sound server's plugin answers reads from what it last heard, also once
// the server is gone, but cannot connect anew: why the device named `name`
// cannot be opened, or nothing.
std::optional<std::string> can_open(const std::string& name) {
  // A second handle, closed again at once, makes the test; the card's own handle is not touched.
  snd_ctl_t* again = nullptr;
  if (const int rc = snd_ctl_open(&again, name.c_str(), SND_CTL_NONBLOCK); rc < 0) {
    return std::string("it cannot be opened any more: ") + snd_strerror(rc);
  }
  snd_ctl_close(again);
  return std::nullopt;
}

// Owns the control handle. The callbacks given to the watch hold `this`, so they must be removed
// before the card dies. It takes no lock, so its calls must not overlap.
class AlsaCard final : public CardModel {
 public:
  AlsaCard(snd_ctl_t* ctl, std::string name) : ctl_(ctl), name_(std::move(name)) {
    read_info();
    read_controls();
    card_.pcms = alsa_pcm_instances(ctl_, name_, names_);
  }
  ~AlsaCard() override {
    // Comes before the close: the descriptors belong to the handle, and their numbers may be
    // reused once it is closed. After a loss fds_ is empty and nothing is unwatched twice.
    if (watch_) for (const pollfd& p : fds_) watch_->unwatch(p.fd);
    snd_ctl_close(ctl_);
  }

  const Card& card() const override { return card_; }

  // Returns 1 if the stored value changed, 0 if not, or ALSA's negative error. The read goes into
  // a copy, so a failed one leaves the stored control as it was.
  int32_t refresh(size_t i) override {
    Control& c = card_.controls[i];
    Control fresh = c;
    if (const int rc = read_value(i, fresh); rc < 0) return rc;
    if (fresh.value == c.value && fresh.bytes == c.bytes) return 0;
    c = std::move(fresh);
    return 1;
  }

  // Numbers come in `values`; Bytes and Iec958 controls take `bytes` instead. Returns 1 if the
  // control's value changed, 0 if it stayed, or ALSA's negative error.
  int32_t write(size_t i, const std::vector<int64_t>& values, const std::vector<uint8_t>& bytes) override {
    Control& c = card_.controls[i];
    snd_ctl_elem_value_t* value;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_numid(value, numids_[i]);
    switch (c.type) {
      case ControlType::Boolean:
        for (size_t k = 0; k < values.size(); ++k) snd_ctl_elem_value_set_boolean(value, unsigned(k), long(values[k]));
        break;
      case ControlType::Integer:
        for (size_t k = 0; k < values.size(); ++k) snd_ctl_elem_value_set_integer(value, unsigned(k), long(values[k]));
        break;
      case ControlType::Enumerated:
        for (size_t k = 0; k < values.size(); ++k) {
          snd_ctl_elem_value_set_enumerated(value, unsigned(k), unsigned(values[k]));
        }
        break;
      case ControlType::Integer64:
        for (size_t k = 0; k < values.size(); ++k) snd_ctl_elem_value_set_integer64(value, unsigned(k), values[k]);
        break;
      case ControlType::Bytes:
        for (size_t k = 0; k < bytes.size(); ++k) snd_ctl_elem_value_set_byte(value, unsigned(k), bytes[k]);
        break;
      case ControlType::Iec958: {
        snd_aes_iec958_t iec{};
        // Takes at most the 24 status bytes; with fewer given, the rest stay zero from the
        // initializer.
        std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), sizeof iec.status), iec.status);
        snd_ctl_elem_value_set_iec958(value, &iec);
        break;
      }
    }
    // A refused write leaves here with the stored copy still untouched.
    if (const int rc = snd_ctl_elem_write(ctl_, value); rc < 0) return rc;
    // The change is measured on what the device holds now (it may round).
    const std::vector<int64_t> before = c.value;
    const std::vector<uint8_t> before_bytes = c.bytes;
    // The write went through but cannot be read back, so the values sent stand in for it. The size
    // checks keep the vectors at the length read_value indexes by.
    if (refresh(i) < 0) {
      if (c.value.size() == values.size()) c.value = values;
      if (c.bytes.size() == bytes.size()) c.bytes = bytes;
    }
    // If the device held 40 and rounds a written 43 back to 40, this gives 0.
    return c.value != before || c.bytes != before_bytes ? 1 : 0;
  }

  void attach(DescriptorWatch& watch, CardEvents events) override {
    events_ = std::move(events);
    watch_ = &watch;
    // A device that offers no events leaves fds_ empty: reads and writes still work, but no change
    // is reported.
    if (snd_ctl_subscribe_events(ctl_, 1) < 0) return;
    const int n = snd_ctl_poll_descriptors_count(ctl_);
    if (n <= 0) return;
    fds_.resize(size_t(n));
    snd_ctl_poll_descriptors(ctl_, fds_.data(), unsigned(n));
    for (const pollfd& p : fds_) {
      // Errors and hang-ups need no bit of their own, since poll reports them unasked. The lambda
      // keeps its own fd so that on_ready knows which descriptor woke.
      watch.watch(p.fd, uint32_t(p.events) & (POLLIN | POLLOUT | POLLPRI), [this, fd = p.fd](uint32_t revents) { on_ready(fd, revents); });
    }
  }

  // Reads a control (the card's information where it has none), and opens
  // the device once more (can_open).
  std::optional<std::string> check_gone() override {
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    // The probe is a copy: storing a new value here would make the next refresh() see no
    // difference, and that change would go unreported.
    Control probe = card_.controls.empty() ? Control{} : card_.controls[0];
    const int rc = card_.controls.empty() ? snd_ctl_card_info(ctl_, info) : read_value(0, probe);
    std::optional<std::string> why;
    if (rc < 0 && fails_as_gone(rc)) why = std::string("it fails: ") + snd_strerror(rc);
    // Reached also when the read succeeded, because a plugin can still answer from memory.
    if (!why) why = can_open(name_);
    if (why) stop_watching();
    return why;
  }

  std::unique_ptr<PcmDevice> open_pcm(uint32_t instance, int32_t direction, int32_t& error) override {
    // `at` throws std::out_of_range for an instance the card does not have.
    return open_alsa_pcm(names_.at(instance), direction, error);
  }

 private:
  void read_info() {
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (const int rc = snd_ctl_card_info(ctl_, info); rc < 0) {
      throw HostCardError("ALSA device \"" + name_ + "\": no card information: " + snd_strerror(rc));
    }
    card_.driver = snd_ctl_card_info_get_driver(info);
    card_.id = snd_ctl_card_info_get_id(info);
    card_.name = snd_ctl_card_info_get_name(info);
    card_.longname = snd_ctl_card_info_get_longname(info);
    card_.mixername = snd_ctl_card_info_get_mixername(info);
    card_.source = "alsa:" + name_;
  }

  void read_controls() {
    snd_ctl_elem_list_t* list;
    snd_ctl_elem_list_alloca(&list);
    // The list has no space yet, so this call only yields the count; the second one, after the
    // allocation, fills in the ids.
    int rc = snd_ctl_elem_list(ctl_, list);
    const unsigned total = rc < 0 ? 0 : snd_ctl_elem_list_get_count(list);
    if (rc >= 0 && total > 0) {
      rc = snd_ctl_elem_list_alloc_space(list, total);
      if (rc >= 0) rc = snd_ctl_elem_list(ctl_, list);
    }
    if (rc < 0) {
      throw HostCardError("ALSA device \"" + name_ + "\": cannot list its controls: " + snd_strerror(rc));
    }
    snd_ctl_elem_info_t* info;
    snd_ctl_elem_info_alloca(&info);
    // Runs to the number of ids filled in, not to `total`, as controls can go between the two
    // calls.
    for (unsigned k = 0; k < snd_ctl_elem_list_get_used(list); ++k) {
      // The mixer's controls; those of the card, its PCM or its jacks are
      // not the library's to set.
      if (snd_ctl_elem_list_get_interface(list, k) != SND_CTL_ELEM_IFACE_MIXER) continue;
      snd_ctl_elem_info_clear(info);
      snd_ctl_elem_info_set_numid(info, snd_ctl_elem_list_get_numid(list, k));
      // A control that cannot be queried is left out, and the others are still read.
      if (snd_ctl_elem_info(ctl_, info) < 0) continue;
      Control c;
      c.name = snd_ctl_elem_info_get_name(info);
      c.index = snd_ctl_elem_info_get_index(info);
      c.type = type_of(snd_ctl_elem_info_get_type(info));
      c.count = snd_ctl_elem_info_get_count(info);
      switch (c.type) {
        case ControlType::Boolean: c.min = 0, c.max = 1; break;
        case ControlType::Integer:
          c.min = snd_ctl_elem_info_get_min(info);
          c.max = snd_ctl_elem_info_get_max(info);
          c.step = snd_ctl_elem_info_get_step(info);
          break;
        case ControlType::Integer64:
          c.min = snd_ctl_elem_info_get_min64(info);
          c.max = snd_ctl_elem_info_get_max64(info);
          c.step = snd_ctl_elem_info_get_step64(info);
          break;
        case ControlType::Enumerated: {
          const unsigned items = snd_ctl_elem_info_get_items(info);
          // ALSA gives one item name per query. If a query fails, the names so far are kept and
          // max follows them: three names give 0 to 2.
          for (unsigned it = 0; it < items; ++it) {
            snd_ctl_elem_info_set_item(info, it);
            if (snd_ctl_elem_info(ctl_, info) < 0) break;
            c.items.emplace_back(snd_ctl_elem_info_get_item_name(info));
          }
          // Inside the switch, `continue` moves the outer loop on, so an enumeration without names
          // is dropped.
          if (c.items.empty()) continue;
          c.min = 0;
          c.max = int64_t(c.items.size()) - 1;
          break;
        }
        case ControlType::Bytes: c.bytes.assign(c.count, 0); break;
        case ControlType::Iec958: c.bytes.assign(24, 0); break;
      }
      // A range the 32-bit value words cannot hold would be misread.
      if (c.type == ControlType::Integer && (c.min < INT32_MIN || c.max > INT32_MAX)) continue;
      if (!fits_the_wire(c)) continue;
      // Sets the length read_value relies on, and a value to show if the first read fails.
      if (c.type != ControlType::Bytes && c.type != ControlType::Iec958) c.value.assign(c.count, c.min);
      // Both vectors grow together, after the last `continue`, and before read_value, which looks
      // up numids_[i].
      numids_.push_back(snd_ctl_elem_list_get_numid(list, k));
      card_.controls.push_back(std::move(c));
      read_value(card_.controls.size() - 1, card_.controls.back());
    }
    snd_ctl_elem_list_free_space(list);
  }

  // Expects c.value, or c.bytes for Bytes and Iec958, to have its full length already. Nothing in
  // `c` changes when the read fails.
  int read_value(size_t i, Control& c) {
    snd_ctl_elem_value_t* value;
    snd_ctl_elem_value_alloca(&value);
    snd_ctl_elem_value_set_numid(value, numids_[i]);
    if (const int rc = snd_ctl_elem_read(ctl_, value); rc < 0) return rc;
    switch (c.type) {
      case ControlType::Boolean:
        for (uint32_t k = 0; k < c.count; ++k) c.value[k] = snd_ctl_elem_value_get_boolean(value, k);
        break;
      case ControlType::Integer:
        for (uint32_t k = 0; k < c.count; ++k) c.value[k] = snd_ctl_elem_value_get_integer(value, k);
        break;
      case ControlType::Enumerated:
        for (uint32_t k = 0; k < c.count; ++k) c.value[k] = snd_ctl_elem_value_get_enumerated(value, k);
        break;
      case ControlType::Integer64:
        for (uint32_t k = 0; k < c.count; ++k) c.value[k] = snd_ctl_elem_value_get_integer64(value, k);
        break;
      case ControlType::Bytes:
        for (uint32_t k = 0; k < c.count; ++k) c.bytes[k] = snd_ctl_elem_value_get_byte(value, k);
        break;
      case ControlType::Iec958: {
        snd_aes_iec958_t iec{};
        snd_ctl_elem_value_get_iec958(value, &iec);
        std::copy_n(iec.status, 24, c.bytes.begin());
        break;
      }
    }
    return 0;
  }

  void on_ready(int fd, uint32_t revents) {
    // ALSA wants the whole descriptor set back, so those that did not wake are passed with no
    // events.
    for (pollfd& p : fds_) p.revents = p.fd == fd ? short(revents) : 0;
    unsigned short ev = 0;
    snd_ctl_poll_descriptors_revents(ctl_, fds_.data(), unsigned(fds_.size()), &ev);
    snd_ctl_event_t* event;
    snd_ctl_event_alloca(&event);
    // The handle is non-blocking, so this takes events until the queue is empty and -EAGAIN ends
    // it.
    for (;;) {
      const int rc = snd_ctl_read(ctl_, event);
      if (rc == 0 || rc == -EAGAIN) break;
      if (rc < 0) return lose(std::string("reading its events: ") + snd_strerror(rc));
      if (snd_ctl_event_get_type(event) != SND_CTL_EVENT_ELEM) continue;
      const unsigned mask = snd_ctl_event_elem_get_mask(event);
      // The remove mask has all bits set, the value bit too, so it must be compared whole before
      // that bit is tested.
      if (mask == SND_CTL_EVENT_MASK_REMOVE || !(mask & SND_CTL_EVENT_MASK_VALUE)) continue;
      const auto i = control_of(event);
      if (!i) continue;
      const int32_t fresh = refresh(*i);
      if (fresh < 0) {
        // Gone, or a read that failed for a moment: then later events read again.
        const auto why = check_gone();
        // check_gone has already stopped the watching, so `gone` is called directly and not
        // through lose().
        if (why && events_.gone) events_.gone("reading a control: " + *why);
        if (why) return;
        continue;
      }
      // An event that follows this card's own write() normally finds the new value stored already;
      // refresh() then gives 0 and nothing is reported.
      if (fresh > 0 && events_.changed) events_.changed(*i);
    }
    // Looked at last, so that changes still queued before the hang-up are reported first.
    if (ev & (POLLERR | POLLHUP | POLLNVAL)) lose("the device hung up");
  }

  // Plugins (the sound server's) name the control of an event by name and
  // index only; cards by numeric id.
  std::optional<size_t> control_of(const snd_ctl_event_t* event) const {
    const unsigned numid = snd_ctl_event_elem_get_numid(event);
    // With numids_ {3, 7}, an event for 7 gives index 1. Controls that read_controls left out
    // match nothing, and the caller skips their events.
    for (size_t i = 0; i < numids_.size(); ++i) {
      if (numid != 0 ? numids_[i] == numid
                     : card_.controls[i].name == snd_ctl_event_elem_get_name(event) &&
                           card_.controls[i].index == snd_ctl_event_elem_get_index(event)) {
        return i;
      }
    }
    return std::nullopt;
  }

  // Clearing the list makes a second call harmless, and on a card never attached the loop does not
  // reach the null watch_.
  void stop_watching() {
    for (const pollfd& p : fds_) watch_->unwatch(p.fd);
    fds_.clear();
  }

  // Watching ends first, so no wake-up follows the report.
  void lose(const std::string& why) {
    stop_watching();
    if (events_.gone) events_.gone(why);
  }

  snd_ctl_t* ctl_;
  std::string name_;
  Card card_;
  std::vector<unsigned> numids_;     // ALSA's numeric id of each control, in order
  std::vector<std::string> names_;   // the PCM name of each instance
  DescriptorWatch* watch_ = nullptr;
  // Empty until attach() and again after a loss.
  std::vector<pollfd> fds_;
  CardEvents events_;
};

// On success the card owns the handle; any failure leaves as an exception.
std::shared_ptr<CardModel> open_unguarded(const std::string& name) {
  snd_ctl_t* ctl = nullptr;
  if (const int rc = snd_ctl_open(&ctl, name.c_str(), SND_CTL_NONBLOCK); rc < 0) {
    throw HostCardError("cannot open the ALSA control device \"" + name + "\": " + snd_strerror(rc));
  }
  try {
    return std::make_shared<AlsaCard>(ctl, name);
  } catch (...) {
    // The card's destructor did not run: the handle is still ours.
    snd_ctl_close(ctl);
    throw;
  }
}

}  // namespace

// alsa-lib's own messages would repeat each time a lost card is looked
// for; the driver says what failed in its own words.
void quiet(const char*, int, const char*, int, const char*, ...) {}

std::shared_ptr<CardModel> open_alsa_card(const std::string& name) {
  static std::once_flag quieted;
  // The handler is global to alsa-lib, so it is set once, and before the first open could print
  // anything.
  std::call_once(quieted, [] { snd_lib_error_set_handler(quiet); });
  // The lambdas hold copies of `name` and so stay valid after this function returns.
  return guarded_card([name] { return open_unguarded(name); }, [name] { return can_open(name); }, "alsa:" + name);
}

std::vector<std::string> host_card_names() {
  std::vector<std::string> names;
  // Starting from -1 asks for the first card, and ALSA sets -1 again after the last. Cards 0 and 2
  // give "hw:0" and "hw:2"; an error ends the list with what was found.
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) names.push_back("hw:" + std::to_string(card));
  return names;
}

}  // namespace velgor::driver
