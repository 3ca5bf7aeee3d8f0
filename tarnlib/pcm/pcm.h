// The stream record behind a velgor_pcm handle, and the internal operations
// of the stream open and the write path.
#pragma once

#include <cstdint>
#include <memory>

#include "velgor.h"

namespace velgor {
struct resample_context;

// The rate and channel conversion of one driver stream: the caller's layout,
// the conversion context and buffer, and the converted block on its way to
// the device. The negotiation makes it when the device cannot take the
// caller's layout; it lives and goes with its stream record.
struct StreamConversion {
  StreamConversion() = default;
  StreamConversion(const StreamConversion&) = delete;
  StreamConversion& operator=(const StreamConversion&) = delete;
  ~StreamConversion();

  int32_t source_channels = 0;
  int32_t source_rate = 0;
  resample_context* resampler = nullptr;
  unsigned char* conversion_buffer = nullptr;  // kConversionBufferBytes bytes
  int32_t converted_bytes = 0;      // device bytes of the pending block, 0: none pending
  int32_t converted_sent = 0;       // device bytes of it already sent
  float conversion_ratio = 0.0f;    // device bytes per caller byte of the pending block
  // Caller bytes that produced the pending block, and how many of them have
  // been reported as taken; the reports of one block add up to exactly it.
  int32_t converted_input = 0;
  int32_t input_reported = 0;
  // Caller frames converted and device frames made from them since the open:
  // what the filter still holds for its look-ahead is owed at the close.
  int64_t frames_in = 0;
  int64_t frames_out = 0;
  // Device frames sent ahead of the filter (the look-ahead's tail, made
  // from silence as the stream was about to run dry): the filter's next
  // outputs stand for them and are not sent again.
  int64_t frames_ahead = 0;
  // The caller wrote frames since the last status: it is still feeding.
  bool wrote_since_status = false;
};

// A conversion from the caller's layout to the device's, or nullptr when its
// context or its buffer cannot be made.
std::unique_ptr<StreamConversion> make_conversion(int32_t device_channels, int32_t source_channels,
                                                  int32_t device_rate, int32_t source_rate);

}  // namespace velgor

// One record per driver stream. The front record owns its attached records;
// every record owns its staging buffer and its conversion.
struct velgor_pcm {
  uint32_t stream_id = 0;
  int device_handle = -1;  // this stream's own connection to the driver
  int32_t card = 0;
  int32_t chip_family = 0;  // front record only
  int32_t direction = 0;
  int32_t channels = 0;  // what the device stream runs with
  int32_t requested_channels = 0;  // front record only
  int32_t rate = 0;
  int32_t format = 0;
  int32_t buffer_bytes = 0;
  int32_t period_bytes = 0;
  int32_t periods = 0;
  unsigned char* staging_buffer = nullptr;  // buffer_bytes bytes
  velgor_pcm* rear_stream = nullptr;
  velgor_pcm* center_lfe_stream = nullptr;
  std::unique_ptr<velgor::StreamConversion> conversion;  // none: the device takes the caller's layout
};

namespace velgor {

inline constexpr int32_t kConversionBufferBytes = 262144;
// Timeout of the multichannel write's pacing wait, milliseconds.
inline constexpr int32_t kWriteWaitTimeout = 1000;

// Opens one driver stream on (card, direction, instance) and negotiates it.
int32_t pcm_open_stream(int32_t card, int32_t direction, int32_t instance, int32_t rate,
                        int32_t channels, int32_t format, velgor_pcm** out);
// The first instance with enough channels in that direction, or ERR_BAD_CARD.
int32_t instance_by_caps(int32_t card, int32_t direction, int32_t channels);
// One stream on instance_by_caps's instance; ERR_STREAM_REFUSED when it
// does not open.
int32_t open_by_caps(int32_t card, int32_t direction, int32_t rate, int32_t channels,
                     int32_t format, velgor_pcm** out);
// The instances a handle's front, rear and center/LFE streams open on, as
// the chip family decides: 0, or why the open cannot be made.
int32_t stream_instances(int32_t card, int32_t family, int32_t direction, int32_t device,
                         int32_t channels, int32_t instances[3]);
// A front stream and, for more than three channels, a rear stream, and for
// six a center/LFE stream, each two channels at most.
int32_t open_multistream(int32_t card, int32_t direction, const int32_t instances[3], int32_t rate,
                         int32_t channels, int32_t format, velgor_pcm** out);
// Front and center/LFE on instance 0; rear on the first instance whose name
// holds "Rear", or -1 when the card has none.
int32_t ymf_stream_devices(int32_t card, int32_t instances[3]);

// One driver stream each.
int32_t wait_stream(velgor_pcm* stream, int32_t timeout);
int32_t close_stream(velgor_pcm* stream);
int32_t write_stream(velgor_pcm* stream, const void* data, int32_t bytes);
// Hands the device the last frames a playback conversion still holds, so
// that the caller's last frames are heard; for the close.
void finish_conversion(velgor_pcm* stream);
// After a status of a converting playback stream: one about to play out
// everything the caller wrote gets the conversion's held frames now, so
// that they follow the others without a gap.
void send_tail_before_dry(velgor_pcm* stream, const snd_pcm_status& status);

// Requests on a stream's own handle with a block naming the stream; each
// gives the block's result, or ERR_REQUEST_FAILED. A plain request carries
// only the block (`value`: a timeout); a record request carries a record in
// place; a transfer carries `bytes` of samples one way.
int32_t stream_request(velgor_pcm* stream, uint32_t code, int32_t value = 0);
int32_t stream_record_request(velgor_pcm* stream, uint32_t code, void* record, uint32_t size);
int32_t stream_transfer(velgor_pcm* stream, uint32_t code, void* data, int32_t bytes);

}  // namespace velgor
