// The control list lookups and the four requests that move control records.
#include <cstring>

#include "cards/cards.h"
#include "channel/channel.h"
#include "mixer/mixer.h"
#include "velgor.h"

namespace velgor::mixer {
namespace {

// The control list holds names of at most 43 characters and a terminator;
// a longer name can match none of them.
bool name_matches(const snd_ctl_elem_id& entry, const char* name, size_t name_len) {
  return strnlen(entry.name, sizeof entry.name) == name_len &&
         std::memcmp(entry.name, name, name_len) == 0;
}

// Sends 82 or 83 for a listed control; an identifier that is not in the
// card's list sends nothing and leaves the record as the caller gave it.
// Either way the call returns 0: what became of the request is not reported,
// and a failed one leaves the record as it was.
int32_t read_record(int32_t card, int32_t id, uint32_t code, void* record, uint32_t size) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  if (!card_controls(card) || !record) return ERR_BAD_ARGUMENT;
  if (!find_control(card, id)) return 0;
  uint32_t key = control_key(card, id);
  const int status = channel::request_once(code, &key, sizeof key, record, size);
  if (status == wire::kStatusOk && code == REQ_GET_CTL_INFO) {
    auto* info = static_cast<snd_ctl_elem_info*>(record);
    channel::end_text(info->id.name);
    if (info->type == SND_CTL_ELEM_TYPE_ENUMERATED) channel::end_text(info->value.enumerated.name);
  }
  return 0;
}

}  // namespace

const snd_ctl_elem_id* find_control(int32_t card, int32_t id) {
  const snd_ctl_elem_id* list = card_controls(card);
  if (!list || !id_in_range(id)) return nullptr;
  const int32_t count = card_control_count(card);
  for (int32_t i = 0; i < count; ++i) {
    if (list[i].numid == static_cast<uint32_t>(id)) return &list[i];
  }
  return nullptr;
}

}  // namespace velgor::mixer

using velgor::card_valid;
namespace channel = velgor::channel;
namespace mixer = velgor::mixer;

extern "C" {

int32_t velgor_get_id_by_name(int32_t card, const char* name, int32_t control_index) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  if (!name) return ERR_BAD_ARGUMENT;
  if (control_index < 0) return ERR_NOT_FOUND;
  const snd_ctl_elem_id* list = velgor::card_controls(card);
  const int32_t count = velgor::card_control_count(card);
  const size_t name_len = strnlen(name, SND_CTL_ELEM_ID_NAME_MAXLEN);
  if (!list || name_len >= SND_CTL_ELEM_ID_NAME_MAXLEN) return ERR_NOT_FOUND;
  for (int32_t i = 0; i < count; ++i) {
    if (list[i].index == static_cast<uint32_t>(control_index) &&
        mixer::name_matches(list[i], name, name_len) && mixer::id_in_range(
            static_cast<int32_t>(list[i].numid))) {
      return static_cast<int32_t>(list[i].numid);
    }
  }
  return ERR_NOT_FOUND;
}

int32_t velgor_mixer_get_ctls_number(int32_t card) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  return velgor::card_control_count(card);
}

const snd_ctl_elem_id* velgor_mixer_get_ctl_list(int32_t card) {
  return velgor::card_controls(card);
}

int32_t velgor_mixer_get_ctl_info(int32_t card, int32_t id, snd_ctl_elem_info* info) {
  return mixer::read_record(card, id, REQ_GET_CTL_INFO, info, sizeof(snd_ctl_elem_info));
}

int32_t velgor_mixer_get_ctl_val(int32_t card, int32_t id, snd_ctl_elem_value* value) {
  return mixer::read_record(card, id, REQ_GET_CTL_VALUE, value, sizeof(snd_ctl_elem_value));
}

int32_t velgor_mixer_put_ctl_val(int32_t card, int32_t id, snd_ctl_elem_value* value) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  if (!value || !mixer::id_in_range(id)) return ERR_BAD_ARGUMENT;
  // No list lookup: the key goes to the driver, which refuses what it does
  // not know; its answer, and a transport failure, are not reported: 0.
  uint32_t key = mixer::control_key(card, id);
  channel::request_once(REQ_PUT_CTL_VALUE, &key, sizeof key, value, sizeof *value);
  return 0;
}

int32_t velgor_mixer_wait(int32_t card, int32_t timeout) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  return channel::wait_in_slices(timeout, [card](int32_t slice) {
    request_block block{};
    block.target = card;
    block.value = slice;
    int32_t out = 0;
    const int status =
        channel::request_once(REQ_MIXER_WAIT, &block, sizeof block, &out, sizeof out);
    return channel::map_result(status, out);
  });
}

}  // extern "C"
