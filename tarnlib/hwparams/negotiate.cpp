#include "hwparams/negotiate.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "hwparams/params.h"
#include "resample/resample.h"

namespace velgor {
namespace {

int32_t refine(velgor_pcm* stream, uint32_t code, snd_pcm_hw_params* hw) {
  return stream_record_request(stream, code, hw, sizeof *hw);
}

int32_t interval_max(const snd_pcm_hw_params& hw, int var) {
  return static_cast<int32_t>(hw_param_interval(&hw, var)->max);
}

}  // namespace

int32_t period_frames_for(int32_t rate) { return ((rate / 64) + 63) & ~63; }

int32_t periods_for(int32_t fit) { return ((fit & ~1) - 3) / 3 * 3; }

int32_t pcm_configure(velgor_pcm* stream, int32_t asked_channels, int32_t asked_rate,
                      uint32_t format) {
  snd_pcm_hw_params hw;
  std::memset(&hw, 0, sizeof hw);
  snd_pcm_sw_params sw;
  std::memset(&sw, 0, sizeof sw);
  bool converting = false;

  // The FORMAT mask has no bit for a code of 256 or more: turn it away before
  // asking the driver anything. Other codes the library has no size for go to
  // the driver as they are, and its refine requests refuse them.
  if (format >= kMaskBits) return VELGOR_EINVAL;
  const int32_t bytes_per_sample = velgor_pcm_format_size(format, 1);

  hw_params_any(&hw);
  int32_t r = refine(stream, REQ_PCM_HW_REFINE, &hw);
  if (r < 0) return r;

  int32_t dev_channels = asked_channels;
  const int32_t channels_max = interval_max(hw, SND_PCM_HW_PARAM_CHANNELS);
  // No device has this many; the frame sizes below would overflow.
  if (channels_max > VELGOR_MAX_CHANNELS) return VELGOR_EINVAL;
  if (channels_max > asked_channels) {
    dev_channels = channels_max;
    converting = true;
  }
  int32_t dev_rate = asked_rate;
  const snd_interval* rate = hw_param_interval(&hw, SND_PCM_HW_PARAM_RATE);
  if (rate->min == rate->max && static_cast<int32_t>(rate->min) != asked_rate) {
    dev_rate = static_cast<int32_t>(rate->min);
    converting = true;
  }

  const auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  hw_param_set(&hw, SND_PCM_HW_PARAM_ACCESS, SND_PCM_ACCESS_RW_INTERLEAVED, 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_FORMAT, format, 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_CHANNELS, u(dev_channels), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_SAMPLE_BITS, u(8 * bytes_per_sample), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_FRAME_BITS, u(8 * bytes_per_sample * dev_channels), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_RATE, u(dev_rate), 0);
  r = refine(stream, REQ_PCM_HW_REFINE, &hw);
  if (r != 0) return r;

  const int32_t period_frames = period_frames_for(dev_rate);
  // Without a period size there is nothing to divide the buffer by; one
  // beyond 32 bits (an absurd rate) has no meaning either.
  const int64_t wide_period_bytes =
      int64_t{velgor_pcm_format_size(format, u(dev_channels))} * period_frames;
  // The buffer is kept to what one transfer can move (the staging buffer is
  // this size), so a period must fit in it.
  const auto buffer_max = static_cast<int32_t>(wire::kMaxPcmBytes);
  if (wide_period_bytes <= 0 || wide_period_bytes > buffer_max) return VELGOR_EINVAL;
  const auto period_bytes = static_cast<int32_t>(wide_period_bytes);
  const int32_t fit =
      std::min(interval_max(hw, SND_PCM_HW_PARAM_BUFFER_BYTES), buffer_max) / period_bytes;
  int32_t periods = fit;
  const int32_t periods_max = interval_max(hw, SND_PCM_HW_PARAM_PERIODS);
  if (periods_max < periods) periods = periods_max;
  periods = periods_for(periods);

  hw_params_any(&hw);
  hw_param_set(&hw, SND_PCM_HW_PARAM_ACCESS, SND_PCM_ACCESS_RW_INTERLEAVED, 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_SAMPLE_BITS, u(8 * bytes_per_sample), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_FRAME_BITS, u(8 * bytes_per_sample * dev_channels), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_FORMAT, format, 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_CHANNELS, u(dev_channels), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_RATE, u(dev_rate), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_PERIODS, u(periods), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_BUFFER_SIZE, u(period_frames * periods), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_BUFFER_BYTES, u(period_bytes * periods), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_PERIOD_SIZE, u(period_frames), 0);
  hw_param_set(&hw, SND_PCM_HW_PARAM_PERIOD_BYTES, u(period_bytes), 0);
  r = refine(stream, REQ_PCM_HW_PARAMS, &hw);
  if (r != 0) return r;
  // A buffer of no periods cannot carry a byte; every write would spin.
  if (periods <= 0) return VELGOR_EINVAL;

  stream->period_bytes = period_bytes;
  stream->buffer_bytes = period_bytes * periods;
  stream->periods = periods;

  sw.tstamp_mode = 0;
  sw.period_step = 1;
  sw.sleep_min = 0;
  sw.avail_min = u(period_frames);
  sw.xfer_align = u(period_frames);
  sw.start_threshold = 1;
  sw.stop_threshold = u(period_frames * periods);
  sw.silence_threshold = periods > 2 ? u(period_frames) : u(period_frames) / 2;
  sw.silence_size = sw.silence_threshold;
  sw.boundary = 0;
  r = stream_record_request(stream, REQ_PCM_SW_PARAMS, &sw, sizeof sw);

  // The conversion works on signed 16-bit little-endian samples; anything
  // else would come out as noise, so such a stream cannot be converted.
  if (converting && format != VELGOR_CONVERTIBLE_FORMAT) {
    converting = false;
    r = ERR_CONVERSION;
  }
  if (converting) {
    stream->conversion = make_conversion(dev_channels, asked_channels, dev_rate, asked_rate);
    if (!stream->conversion) {
      r = ERR_CONVERSION;
    } else {
      std::printf("resample: in: sr: %i, ch: %i, out: sr: %i, ch: %i, ratio: %f\n", asked_rate,
                  asked_channels, dev_rate, dev_channels,
                  static_cast<double>(stream->conversion->resampler->ratio));
    }
  }

  stream->rate = dev_rate;
  stream->channels = dev_channels;
  return r;
}

}  // namespace velgor
