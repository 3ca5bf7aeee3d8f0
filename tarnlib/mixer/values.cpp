// Reading and setting one value of a control, checked against its type and
// range. Each call works on records of its own, allocated zeroed and released
// before it returns, and every request opens and closes its own handle.
#include <cstdlib>
#include <cstring>

#include "velgor.h"

namespace {

class WorkingRecords {
 public:
  explicit WorkingRecords(bool with_value)
      : info_(static_cast<snd_ctl_elem_info*>(std::calloc(1, sizeof(snd_ctl_elem_info)))),
        value_(with_value ? static_cast<snd_ctl_elem_value*>(
                                std::calloc(1, sizeof(snd_ctl_elem_value)))
                          : nullptr),
        ok_(info_ && (!with_value || value_)) {}
  ~WorkingRecords() {
    std::free(info_);
    std::free(value_);
  }
  WorkingRecords(const WorkingRecords&) = delete;
  WorkingRecords& operator=(const WorkingRecords&) = delete;

  bool ok() const { return ok_; }
  snd_ctl_elem_info* info() const { return info_; }
  snd_ctl_elem_value* value() const { return value_; }

 private:
  snd_ctl_elem_info* info_;
  snd_ctl_elem_value* value_;
  bool ok_;
};

// The value index must name a value of the control and fit the record: a
// driver that reports more values than the record holds gets no write
// outside it.
bool index_fits(const snd_ctl_elem_info& info, int32_t index, uint32_t capacity) {
  return index >= 0 && static_cast<uint32_t>(index) < info.count &&
         static_cast<uint32_t>(index) < capacity;
}

bool fill_records(int32_t card, int32_t id, const WorkingRecords& r) {
  return velgor_mixer_get_ctl_info(card, id, r.info()) == 0 &&
         velgor_mixer_get_ctl_val(card, id, r.value()) == 0;
}

// Checks `value` against the control, stores it at `index` and writes the
// record back. Returns 0, ERR_BAD_VALUE or ERR_CONTROL_UNREADABLE.
int32_t put_checked(int32_t card, int32_t id, int32_t value, int32_t index,
                    const WorkingRecords& r) {
  if (!fill_records(card, id, r)) return ERR_CONTROL_UNREADABLE;
  const snd_ctl_elem_info& info = *r.info();
  snd_ctl_elem_value& record = *r.value();
  if (index < 0 || static_cast<uint32_t>(index) >= info.count) return ERR_BAD_VALUE;
  switch (info.type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN:
    case SND_CTL_ELEM_TYPE_INTEGER:
      if (!index_fits(info, index, SND_CTL_ELEM_VALUE_INTEGERS)) return ERR_BAD_VALUE;
      if (value < info.value.integer.min || value > info.value.integer.max) return ERR_BAD_VALUE;
      std::memcpy(record.value.bytes + 4 * index, &value, sizeof value);
      break;
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      // An item number names one of `items` items; with no items there is none.
      if (!index_fits(info, index, SND_CTL_ELEM_VALUE_INTEGERS)) return ERR_BAD_VALUE;
      if (value < 0 || static_cast<uint32_t>(value) >= info.value.enumerated.items) {
        return ERR_BAD_VALUE;
      }
      std::memcpy(record.value.bytes + 4 * index, &value, sizeof value);
      break;
    case SND_CTL_ELEM_TYPE_INTEGER64: {
      if (!index_fits(info, index, SND_CTL_ELEM_VALUE_INTEGER64S)) return ERR_BAD_VALUE;
      const int64_t wide = value;
      if (wide < info.value.integer64.min || wide > info.value.integer64.max) return ERR_BAD_VALUE;
      std::memcpy(record.value.bytes + 8 * index, &wide, sizeof wide);
      break;
    }
    default:
      // Other types are not set value by value: what was read goes back as it was.
      break;
  }
  velgor_mixer_put_ctl_val(card, id, &record);
  return 0;
}

int32_t get_checked(int32_t card, int32_t id, int32_t index, const WorkingRecords& r) {
  if (!fill_records(card, id, r)) return 0;
  const snd_ctl_elem_info& info = *r.info();
  const auto at = static_cast<uint32_t>(index);
  switch (info.type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN:
    case SND_CTL_ELEM_TYPE_INTEGER:
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      if (!index_fits(info, index, SND_CTL_ELEM_VALUE_INTEGERS)) return 0;
      return velgor_value32_at(r.value(), at);
    case SND_CTL_ELEM_TYPE_INTEGER64:
      // The lower 32 bits: the result has no room for more.
      if (!index_fits(info, index, SND_CTL_ELEM_VALUE_INTEGER64S)) return 0;
      return static_cast<int32_t>(static_cast<uint32_t>(velgor_value64_at(r.value(), at)));
    default:
      return 0;
  }
}

}  // namespace

extern "C" {

int32_t velgor_mixer_put_value(int32_t card, int32_t id, int32_t value, int32_t value_index) {
  WorkingRecords r(true);
  if (id == 0 || !r.ok()) return ERR_BAD_VALUE;
  return put_checked(card, id, value, value_index, r);
}

int32_t velgor_mixer_put_value_by_name(int32_t card, const char* name, int32_t value,
                                       int32_t value_index, int32_t control_index) {
  WorkingRecords r(true);
  if (!r.ok()) return ERR_BAD_VALUE;
  const int32_t id = velgor_get_id_by_name(card, name, control_index);
  if (id <= 0) return ERR_BAD_ARGUMENT;
  return put_checked(card, id, value, value_index, r);
}

int32_t velgor_mixer_get_value(int32_t card, int32_t id, int32_t value_index) {
  WorkingRecords r(true);
  if (id == 0 || !r.ok()) return ERR_BAD_VALUE;
  return get_checked(card, id, value_index, r);
}

int32_t velgor_mixer_get_value_by_name(int32_t card, const char* name, int32_t value_index,
                                       int32_t control_index) {
  WorkingRecords r(true);
  if (!r.ok()) return ERR_BAD_VALUE;
  const int32_t id = velgor_get_id_by_name(card, name, control_index);
  if (id <= 0) return ERR_BAD_ARGUMENT;
  return get_checked(card, id, value_index, r);
}

int32_t velgor_mixer_get_min_max(int32_t card, int32_t id, int32_t* min, int32_t* max) {
  WorkingRecords r(false);
  if (id == 0 || !r.ok()) return ERR_BAD_VALUE;
  if (velgor_mixer_get_ctl_info(card, id, r.info()) != 0) return 0;
  const snd_ctl_elem_info& info = *r.info();
  int32_t lo = 0;
  int32_t hi = 0;
  switch (info.type) {
    case SND_CTL_ELEM_TYPE_BOOLEAN:
    case SND_CTL_ELEM_TYPE_INTEGER:
      lo = info.value.integer.min;
      hi = info.value.integer.max;
      break;
    case SND_CTL_ELEM_TYPE_ENUMERATED:
      // The number of items, not the largest item number.
      hi = static_cast<int32_t>(info.value.enumerated.items);
      break;
    case SND_CTL_ELEM_TYPE_INTEGER64:
      lo = static_cast<int32_t>(static_cast<uint64_t>(info.value.integer64.min));
      hi = static_cast<int32_t>(static_cast<uint64_t>(info.value.integer64.max));
      break;
    default:
      return 0;
  }
  if (min) *min = lo;
  if (max) *max = hi;
  return 0;
}

int32_t velgor_mixer_get_count_of_values(int32_t card, int32_t id, int32_t* count) {
  WorkingRecords r(false);
  if (id == 0 || !r.ok()) return ERR_BAD_VALUE;
  if (velgor_mixer_get_ctl_info(card, id, r.info()) == 0 && count) {
    *count = static_cast<int32_t>(r.info()->count);
  }
  return 0;
}

}  // extern "C"
