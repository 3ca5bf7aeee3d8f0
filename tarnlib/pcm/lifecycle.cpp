// Streams from open to close: the choice of PCM instances, the one to three
// driver streams behind a handle, control operations, status and the wait.
#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "cards/cards.h"
#include "channel/channel.h"
#include "hwparams/negotiate.h"
#include "pcm/pcm.h"
#include "resample/resample.h"
#include "routing/routing.h"

namespace velgor {
namespace {

// An instance slot of a handle that opens no stream there.
constexpr int32_t kNoInstance = -1;

// Frees a record and what it owns; its device handle is already closed.
void release(velgor_pcm* s) {
  std::free(s->staging_buffer);
  delete s;
}

// The capability records of a card's PCM instances, released on every path.
struct InstanceCaps {
  std::unique_ptr<pcm_instance_caps[]> records;
  int32_t count = 0;
};

int32_t read_caps(int32_t card, InstanceCaps& caps) {
  const int32_t n = velgor_get_pcm_instances(card);
  if (n <= 0) return ERR_BAD_CARD;
  caps.records.reset(new (std::nothrow) pcm_instance_caps[static_cast<size_t>(n)]());
  if (!caps.records) return ERR_NO_MEMORY;
  caps.count = n;
  const int32_t r = read_pcm_caps(card, caps.records.get(), n);
  return r < 0 ? r : 0;
}

// Outside these the negotiation and the write path have nothing sound to
// compute with (frames of no bytes).
bool open_arguments_valid(int32_t direction, int32_t channels) {
  return (direction == SND_PCM_STREAM_PLAYBACK || direction == SND_PCM_STREAM_CAPTURE) &&
         channels >= 1 && channels <= VELGOR_MAX_CHANNELS;
}

// A card whose family cannot be read is opened as one of no known family;
// its instances then say what is wrong.
constexpr int32_t kNoFamily = -1;
int32_t family_of(int32_t card) {
  const int32_t family = card_chip_family(card);
  return family < 0 ? kNoFamily : family;
}

// The front stream, then the attached ones, stopping at the first failure.
int32_t each_stream(velgor_pcm* pcm, uint32_t code) {
  if (!pcm) return ERR_BAD_STREAM;
  int32_t r = stream_request(pcm, code);
  if (r >= 0 && pcm->rear_stream) r = stream_request(pcm->rear_stream, code);
  if (r >= 0 && pcm->center_lfe_stream) r = stream_request(pcm->center_lfe_stream, code);
  return r;
}

}  // namespace

namespace {

int32_t send_on_stream(velgor_pcm* stream, uint32_t code, request_block& block, void* data,
                       uint32_t size) {
  block.target = static_cast<int32_t>(stream->stream_id);
  const int status =
      channel::send_request(stream->device_handle, code, &block, sizeof block, data, size);
  return channel::map_result(status, block.result);
}

}  // namespace

StreamConversion::~StreamConversion() {
  if (resampler) resampler_destroy(resampler);
  std::free(conversion_buffer);
}

std::unique_ptr<StreamConversion> make_conversion(int32_t device_channels, int32_t source_channels,
                                                  int32_t device_rate, int32_t source_rate) {
  std::unique_ptr<StreamConversion> c(new (std::nothrow) StreamConversion());
  if (!c) return nullptr;
  c->resampler = resampler_create(device_channels, source_channels, device_rate, source_rate);
  c->conversion_buffer = static_cast<unsigned char*>(std::malloc(kConversionBufferBytes));
  if (!c->resampler || !c->conversion_buffer) return nullptr;
  c->source_channels = source_channels;
  c->source_rate = source_rate;
  return c;
}

int32_t stream_request(velgor_pcm* stream, uint32_t code, int32_t value) {
  request_block block{};
  block.value = value;
  return send_on_stream(stream, code, block, nullptr, 0);
}

int32_t stream_record_request(velgor_pcm* stream, uint32_t code, void* record, uint32_t size) {
  request_block block{};
  return send_on_stream(stream, code, block, record, size);
}

int32_t stream_transfer(velgor_pcm* stream, uint32_t code, void* data, int32_t bytes) {
  request_block block{};
  block.byte_count = bytes;
  return send_on_stream(stream, code, block, data, static_cast<uint32_t>(bytes));
}

int32_t pcm_open_stream(int32_t card, int32_t direction, int32_t instance, int32_t rate,
                        int32_t channels, int32_t format, velgor_pcm** out) {
  if (!card_valid(card)) return ERR_BAD_CARD;
  auto* s = new (std::nothrow) velgor_pcm();
  if (!s) return ERR_NO_MEMORY;

  s->device_handle = channel::open_device();
  request_block block{};
  block.target = card;
  block.value = direction;
  block.device = instance;
  const int status = channel::send_request(s->device_handle, REQ_PCM_OPEN, &block, sizeof block,
                                           &s->stream_id, sizeof s->stream_id);
  if (status != 0 || block.result != 0) {
    channel::close_device(s->device_handle);
    delete s;
    return status != 0 ? ERR_REQUEST_FAILED : ERR_STREAM_REFUSED;
  }
  s->card = card;
  s->direction = direction;
  s->format = format;

  if (pcm_configure(s, channels, rate, static_cast<uint32_t>(format)) != 0) {
    close_stream(s);
    return ERR_BAD_STREAM;
  }
  // Allocation failure is noticed by the multichannel write (ERR_NO_MEMORY).
  s->staging_buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(s->buffer_bytes)));
  *out = s;
  return 0;
}

int32_t instance_by_caps(int32_t card, int32_t direction, int32_t channels) {
  InstanceCaps caps;
  const int32_t r = read_caps(card, caps);
  if (r != 0) return r;
  const int32_t instance =
      velgor_pcm_find_pcm_for_chan(caps.records.get(), caps.count, direction, channels);
  return instance < 0 ? ERR_BAD_CARD : instance;
}

int32_t open_by_caps(int32_t card, int32_t direction, int32_t rate, int32_t channels,
                     int32_t format, velgor_pcm** out) {
  const int32_t instance = instance_by_caps(card, direction, channels);
  if (instance < 0) return instance;
  velgor_pcm* s = nullptr;
  const int32_t r = pcm_open_stream(card, direction, instance, rate, channels, format, &s);
  if (r != 0 || !s) return ERR_STREAM_REFUSED;
  *out = s;
  return 0;
}

int32_t stream_instances(int32_t card, int32_t family, int32_t direction, int32_t device,
                         int32_t channels, int32_t instances[3]) {
  if (is_emu_family(family)) {
    instances[0] = instances[1] = instances[2] = device;
    return 0;
  }
  if (is_ymf_family(family)) {
    const int32_t r = ymf_stream_devices(card, instances);
    // Without a "Rear" instance the rear channels have nowhere to go.
    if (r == 0 && channels > 3 && instances[1] == kNoInstance) return ERR_BAD_CARD;
    return r;
  }
  instances[0] = instance_by_caps(card, direction, channels);
  instances[1] = instances[2] = kNoInstance;
  return instances[0] < 0 ? instances[0] : 0;
}

int32_t open_multistream(int32_t card, int32_t direction, const int32_t instances[3], int32_t rate,
                         int32_t channels, int32_t format, velgor_pcm** out) {
  velgor_pcm* front = nullptr;
  int32_t r = pcm_open_stream(card, direction, instances[0], rate, channels < 2 ? channels : 2,
                              format, &front);
  if (r != 0 || !front) return r;
  *out = front;
  if (channels > 3) {
    r = pcm_open_stream(card, direction, instances[1], rate, 2, format, &front->rear_stream);
    if (r != 0) return r;
  }
  if (channels == 6) {
    r = pcm_open_stream(card, direction, instances[2], rate, 2, format, &front->center_lfe_stream);
    if (r != 0) return r;
  }
  return 0;
}

int32_t ymf_stream_devices(int32_t card, int32_t instances[3]) {
  InstanceCaps caps;
  const int32_t r = read_caps(card, caps);
  if (r != 0) return r;
  instances[0] = 0;
  instances[1] = kNoInstance;
  instances[2] = 0;
  for (int32_t i = 0; i < caps.count; ++i) {
    const auto& name = caps.records[static_cast<size_t>(i)].name;
    if (::strnlen(name, sizeof name) < sizeof name && std::strstr(name, "Rear")) {
      instances[1] = i;
      break;
    }
  }
  return 0;
}

int32_t wait_stream(velgor_pcm* stream, int32_t timeout) {
  if (!stream) return ERR_BAD_STREAM;
  // Refill the device as soon as it has room: wait at real-time priority
  // when the system allows it, and put back only what was changed.
  const pthread_t self = pthread_self();
  int policy = 0;
  sched_param before{};
  bool raised = false;
  if (pthread_getschedparam(self, &policy, &before) == 0) {
    sched_param top{};
    top.sched_priority = sched_get_priority_max(SCHED_RR);
    raised = top.sched_priority >= 0 && pthread_setschedparam(self, SCHED_RR, &top) == 0;
  }
  const int32_t r = channel::wait_in_slices(
      timeout, [stream](int32_t slice) { return stream_request(stream, REQ_PCM_WAIT, slice); });
  if (raised) pthread_setschedparam(self, policy, &before);
  return r;
}

int32_t close_stream(velgor_pcm* stream) {
  if (!stream) return 0;
  finish_conversion(stream);
  int32_t id = static_cast<int32_t>(stream->stream_id);
  const int status =
      channel::send_request(stream->device_handle, REQ_PCM_CLOSE, &id, sizeof id, nullptr, 0);
  // The record goes whatever the request did: closing the handle ends the
  // connection, and the driver drops a connection's streams with it, so a
  // failed close leaves nothing behind that a second close could reach.
  channel::close_device(stream->device_handle);
  release(stream);
  return status != 0 ? ERR_REQUEST_FAILED : 0;
}

}  // namespace velgor

using namespace velgor;

extern "C" {

int32_t velgor_pcm_open(int32_t card, int32_t direction, int32_t device, int32_t /*reserved*/,
                        int32_t rate, int32_t channels, uint32_t format, velgor_pcm** pcm) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  if (!pcm) return ERR_BAD_ARGUMENT;
  *pcm = nullptr;
  if (!open_arguments_valid(direction, channels) || rate <= 0) return ERR_BAD_ARGUMENT;
  const int32_t family = family_of(card);
  const auto fmt = static_cast<int32_t>(format);
  int32_t r;
  if (is_emu_family(family) || is_ymf_family(family)) {
    int32_t instances[3];
    r = stream_instances(card, family, direction, device, channels, instances);
    if (r == 0) r = open_multistream(card, direction, instances, rate, channels, fmt, pcm);
    if (r == 0 && is_ymf_family(family) && channels > 2) ymf_setup(card);
    if (r == 0 && is_emu_family(family) && direction == SND_PCM_STREAM_PLAYBACK) {
      r = family == VELGOR_FAMILY_EMU10K1 ? emu10k1_routing(card, channels)
                                   : audigy_routing(card, channels);
    }
  } else {
    r = open_by_caps(card, direction, rate, channels, fmt, pcm);
    if (r == 0 && is_cmi_family(family)) cmi_setup(card);
  }
  if (*pcm) {
    (*pcm)->chip_family = family;
    (*pcm)->requested_channels = channels;
  }
  return r;
}

int32_t velgor_pcm_open_instance(int32_t card, int32_t direction, int32_t device,
                                 int32_t channels) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  if (!open_arguments_valid(direction, channels)) return ERR_BAD_ARGUMENT;
  int32_t instances[3];
  const int32_t r = stream_instances(card, family_of(card), direction, device, channels, instances);
  return r != 0 ? r : instances[0];
}

int32_t velgor_pcm_prepare(velgor_pcm* pcm) { return each_stream(pcm, REQ_PCM_PREPARE); }
int32_t velgor_pcm_start(velgor_pcm* pcm) { return each_stream(pcm, REQ_PCM_START); }
int32_t velgor_pcm_drop(velgor_pcm* pcm) { return each_stream(pcm, REQ_PCM_DROP); }
int32_t velgor_pcm_pause(velgor_pcm* pcm) { return each_stream(pcm, REQ_PCM_PAUSE); }
int32_t velgor_pcm_resume(velgor_pcm* pcm) { return each_stream(pcm, REQ_PCM_RESUME); }

int32_t velgor_pcm_status(velgor_pcm* pcm, snd_pcm_status* status) {
  if (!pcm || !status) return ERR_BAD_STREAM;
  return stream_record_request(pcm, REQ_PCM_STATUS, status, sizeof *status);
}

int32_t velgor_pcm_state(velgor_pcm* pcm) {
  snd_pcm_status status;
  std::memset(&status, 0, sizeof status);
  if (velgor_pcm_status(pcm, &status) != 0) return ERR_BAD_STREAM;
  return status.state;
}

int32_t velgor_pcm_wait(velgor_pcm* pcm, int32_t timeout) {
  // A multichannel handle paces itself inside the write.
  if (pcm && (pcm->rear_stream || pcm->center_lfe_stream)) return 0;
  return wait_stream(pcm, timeout);
}

int32_t velgor_pcm_close(velgor_pcm* pcm) {
  // Nothing to close, as free(NULL) has nothing to free.
  if (!pcm) return 0;
  // The attached streams' results are not reported.
  close_stream(pcm->center_lfe_stream);
  close_stream(pcm->rear_stream);
  return close_stream(pcm);
}

int32_t velgor_close_all_pcms(int32_t argument) {
  if (!library_started()) return ERR_REQUEST_FAILED;
  int32_t word = argument;
  const int status = channel::request_once(REQ_CLOSE_ALL_PCMS, &word, sizeof word, nullptr, 0);
  return channel::map_result(status, 0);
}

}  // extern "C"
