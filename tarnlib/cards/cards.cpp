// Card information and PCM instance queries. Each asks the driver on every
// call, on a device handle of its own.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cards/cards.h"
#include "channel/channel.h"
#include "velgor.h"

namespace velgor {
namespace {

bool direction_valid(int32_t direction) {
  return direction == SND_PCM_STREAM_PLAYBACK || direction == SND_PCM_STREAM_CAPTURE;
}

// What velgor_get_pcm_instances last told the caller for each card (-1: never
// asked). The caller sized its caps array by it, so no caps request copies
// more records than that, whatever the driver reports on the next request.
std::atomic<int32_t> g_told_instances[MAX_CARDS] = {-1, -1, -1, -1, -1, -1, -1, -1};

void end_caps_text(pcm_instance_caps* caps, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) channel::end_text(caps[i].name);
}

// No request carries more records than this.
uint32_t caps_to_send(int32_t count) {
  if (count <= 0) return 0;
  return std::min(static_cast<uint32_t>(count), wire::kMaxPcmInstances);
}

// The count as the driver reports it, unchecked.
int32_t reported_instances(int32_t card) {
  return channel::request_out_word(REQ_GET_PCM_INSTANCES, &card);
}

uint32_t max_channels_of(const pcm_instance_caps& caps, int32_t direction) {
  return direction == SND_PCM_STREAM_PLAYBACK ? caps.playback.max_channels : caps.capture.max_channels;
}

}  // namespace

void forget_instance_counts() {
  for (auto& told : g_told_instances) told.store(-1);
}

int32_t read_pcm_caps(int32_t card, pcm_instance_caps* caps, int32_t capacity) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  if (!caps) return ERR_BAD_ARGUMENT;
  const uint32_t n = caps_to_send(capacity);
  int32_t word = card;
  const int status = channel::request_once(REQ_GET_PCM_CAPS, &word, sizeof word, n ? caps : nullptr,
                                           n * static_cast<uint32_t>(sizeof(pcm_instance_caps)));
  if (status == wire::kStatusOk) end_caps_text(caps, n);
  return channel::map_result(status, 0);
}

int32_t card_chip_family(int32_t card) {
  snd_ctl_card_info info{};
  const int32_t rc = velgor_get_card_info(card, &info);
  if (rc < 0) return rc;
  return chip_family_of(info.driver);
}

}  // namespace velgor

using velgor::card_valid;
using velgor::library_started;
namespace channel = velgor::channel;

extern "C" {

int32_t velgor_get_version(void) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  return channel::request_out_word(REQ_GET_VERSION, nullptr);
}

int32_t velgor_get_card_info(int32_t card, snd_ctl_card_info* info) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  if (!info) return ERR_BAD_ARGUMENT;
  int32_t word = card;
  // A failed request copies nothing back: the caller's record stays as it was.
  const int status = channel::request_once(REQ_GET_CARD_INFO, &word, sizeof word, info,
                                           sizeof(snd_ctl_card_info));
  if (status == velgor::wire::kStatusOk) {
    channel::end_text(info->id);
    channel::end_text(info->driver);
    channel::end_text(info->name);
    channel::end_text(info->longname);
    channel::end_text(info->mixername);
    channel::end_text(info->components);
  }
  return channel::map_result(status, 0);
}

int32_t velgor_get_chip_family(int32_t card) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  return velgor::card_chip_family(card);
}

int32_t velgor_get_pcm_instances(int32_t card) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  const int32_t n = velgor::reported_instances(card);
  // Callers size an array by the count: one that no caps request can carry
  // is a driver fault, not a number to allocate by.
  if (n > 0 && static_cast<uint32_t>(n) > velgor::wire::kMaxPcmInstances) {
    return ERR_REQUEST_FAILED;
  }
  if (n >= 0) velgor::g_told_instances[card].store(n);
  return n;
}

int32_t velgor_pcm_get_caps(int32_t card, pcm_instance_caps* caps) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  if (!caps) return ERR_BAD_ARGUMENT;
  // The records travel by copy, so the request must say how many the
  // caller's array holds: as many as velgor_get_pcm_instances last told the
  // caller, and no more than the card has now (asked on the same handle).
  const int handle = channel::open_device();
  if (handle < 0) return ERR_REQUEST_FAILED;
  int32_t word = card;
  int32_t instances = 0;
  int status = channel::send_request(handle, REQ_GET_PCM_INSTANCES, &word, sizeof word, &instances,
                                     sizeof instances);
  if (status == velgor::wire::kStatusOk) {
    const int32_t told = velgor::g_told_instances[card].load();
    const uint32_t n = velgor::caps_to_send(told >= 0 ? std::min(told, instances) : instances);
    word = card;
    status = channel::send_request(handle, REQ_GET_PCM_CAPS, &word, sizeof word, n ? caps : nullptr,
                                   n * static_cast<uint32_t>(sizeof(pcm_instance_caps)));
    if (status == velgor::wire::kStatusOk) velgor::end_caps_text(caps, n);
  }
  channel::close_device(handle);
  return channel::map_result(status, 0);
}

int32_t velgor_pcm_find_pcm_for_chan(const pcm_instance_caps* caps, int32_t count,
                                     int32_t direction, int32_t channels) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  if (!caps || count <= 0 || !velgor::direction_valid(direction)) return ERR_BAD_ARGUMENT;
  for (int32_t i = 0; i < count; ++i) {
    if (velgor::max_channels_of(caps[i], direction) >= static_cast<uint32_t>(channels)) return i;
  }
  return ERR_BAD_ARGUMENT;
}

int32_t velgor_pcm_find_max_chan(const pcm_instance_caps* caps, int32_t count, int32_t direction) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  if (!caps || count <= 0 || !velgor::direction_valid(direction)) return ERR_BAD_ARGUMENT;
  uint32_t best = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t n = velgor::max_channels_of(caps[i], direction);
    if (n > best) best = n;
  }
  return static_cast<int32_t>(best);
}

int32_t velgor_pcm_set_pcm(int32_t instance) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  if (instance < 0) return ERR_BAD_ARGUMENT;
  const int status = channel::request_once(REQ_SET_PCM, &instance, sizeof instance, nullptr, 0);
  return channel::map_result(status, 0);
}

int32_t velgor_get_max_channels(int32_t card) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  int32_t n = velgor::reported_instances(card);
  if (n <= 0) return ERR_BAD_CARD;
  // The channel count needs only the records one request carries: a larger
  // count sizes no array.
  n = static_cast<int32_t>(velgor::caps_to_send(n));
  auto* caps = static_cast<pcm_instance_caps*>(
      std::calloc(static_cast<size_t>(n), sizeof(pcm_instance_caps)));
  if (!caps) return ERR_NO_MEMORY;
  int32_t result = velgor::read_pcm_caps(card, caps, n);
  if (result >= 0) {
    const int32_t family = velgor::card_chip_family(card);
    if (family == VELGOR_FAMILY_EMU10K1 || family == VELGOR_FAMILY_AUDIGY) {
      result = 6;
    } else if (family == VELGOR_FAMILY_AUDIGY2) {
      result = 8;
    } else if (velgor::is_ymf_family(family)) {
      result = 4;
    } else {
      result = velgor_pcm_find_max_chan(caps, n, 0);
    }
  }
  std::free(caps);
  return result;
}

}  // extern "C"
