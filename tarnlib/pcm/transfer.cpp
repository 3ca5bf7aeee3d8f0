// Moving samples: the single-stream write with its conversion, the split of
// multichannel frames over the front, rear and center/LFE streams with its
// paced send loop, and the read.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "channel/wire.h"
#include "pcm/pcm.h"
#include "resample/resample.h"

namespace velgor {
namespace {

// A multichannel write gives up when no stream has moved for this long: a
// device that takes nothing for seconds is stuck, and the caller must hear of it.
constexpr auto kStallLimit = std::chrono::seconds(3);
// A close waits for its last frames to play for what the stream holds and
// this much more, and never longer than the limit.
constexpr auto kPlayOutSlack = std::chrono::milliseconds(200);
constexpr auto kPlayOutLimit = std::chrono::seconds(2);

int32_t send_write(velgor_pcm* stream, const void* data, int32_t bytes) {
  // The write only reads the samples.
  const int32_t r = stream_transfer(stream, REQ_PCM_WRITE, const_cast<void*>(data), bytes);
  // Never believe more than was offered: the counts below build on it.
  return r > bytes ? bytes : r;
}

// The driver never holds more than one buffer, so a larger request only
// copies bytes it will hand back.
int32_t request_size(const velgor_pcm* stream, int32_t bytes) {
  int32_t most = static_cast<int32_t>(wire::kMaxPcmBytes);
  if (stream->buffer_bytes > 0 && stream->buffer_bytes < most) most = stream->buffer_bytes;
  return bytes < most ? bytes : most;
}

// The most input frames whose output fits `room` frames (and one block).
int32_t max_input_frames(const resample_context* ctx, int32_t room, int32_t wanted) {
  int32_t n = std::min(wanted, kResampleMaxBlock - ctx->kept_count - 1);
  const double ratio = ctx->ratio > 0.0f ? static_cast<double>(ctx->ratio) : 1.0;
  const double estimate = (room - 16) / ratio;
  if (estimate < n) n = static_cast<int32_t>(estimate);
  while (n > 0) {
    const int32_t need = resampler_output_room(ctx, n);
    if (need >= 0 && need <= room) break;
    n = n > 64 ? n - n / 64 : n - 1;
  }
  return n;
}

bool may_run(int32_t state) {
  return state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_RUNNING ||
         state == SND_PCM_STATE_DRAINING;
}

// One step of a converting write: converts a block of the caller's frames
// when none is pending, then sends what the driver takes of it. `more` says
// the driver took all it was sent, so that it may have room for more.
int32_t convert_and_send(velgor_pcm* s, const void* data, int32_t bytes, int32_t in_frame,
                         int32_t out_frame, bool& more) {
  StreamConversion& c = *s->conversion;
  more = false;

  if (c.converted_bytes == 0) {
    int32_t frames = bytes / in_frame;
    // The conversion needs a whole input frame to work on.
    if (frames == 0) return VELGOR_EINVAL;
    // Convert only what the conversion buffer can hold; the rest stays the
    // caller's and comes back with the next call.
    frames = max_input_frames(c.resampler, kConversionBufferBytes / out_frame, frames);
    if (frames <= 0) return ERR_CONVERSION;
    int32_t produced =
        resampler_process(c.resampler, reinterpret_cast<int16_t*>(c.conversion_buffer),
                          static_cast<const int16_t*>(data), frames);
    if (produced < 0) return ERR_CONVERSION;
    c.frames_in += frames;
    c.frames_out += produced;
    // Outputs a tail sent ahead stood for are heard already.
    const auto ahead = static_cast<int32_t>(std::min<int64_t>(c.frames_ahead, produced));
    if (ahead > 0) {
      c.frames_ahead -= ahead;
      produced -= ahead;
      std::memmove(c.conversion_buffer, c.conversion_buffer + ahead * out_frame,
                   static_cast<size_t>(produced) * out_frame);
    }
    const int32_t input = frames * in_frame;
    // Input the filter keeps for its look-ahead is taken all the same.
    if (produced == 0) {
      more = true;
      return input;
    }
    c.converted_bytes = produced * out_frame;
    c.converted_sent = 0;
    c.conversion_ratio = static_cast<float>(c.converted_bytes) / static_cast<float>(input);
    c.converted_input = input;
    c.input_reported = 0;
  }

  const int32_t chunk = request_size(s, c.converted_bytes - c.converted_sent);
  const int32_t r = send_write(s, c.conversion_buffer + c.converted_sent, chunk);
  // Nothing taken: the driver's answer, never a count of device bytes. The
  // block stays pending and the next call goes on sending it.
  if (r <= 0) return r;
  more = r == chunk;

  c.converted_sent += r;
  int32_t target;
  if (c.converted_sent >= c.converted_bytes) {
    target = c.converted_input;
    c.converted_bytes = 0;
  } else {
    // Caller bytes accounted as played so far, in whole input frames; the
    // last frame is held back until the block is out, so that the reports
    // add up to the block exactly and never run ahead of it.
    const auto played = static_cast<int32_t>(static_cast<float>(c.converted_sent) /
                                             c.conversion_ratio);
    target = (played + in_frame - 1) / in_frame * in_frame;
    target = std::min(target, c.converted_input - in_frame);
  }
  int32_t consumed = std::max(0, target - c.input_reported);
  // Never part of a frame, whatever the caller passed.
  consumed = std::min(consumed, bytes / in_frame * in_frame);
  c.input_reported += consumed;
  return consumed;
}

// A result short of `bytes` must mean that the device buffer is full, as on
// a native stream: the caller then sleeps. A block that went out whole says
// nothing of the kind, so the write goes on with the next one.
int32_t write_converting(velgor_pcm* s, const void* data, int32_t bytes) {
  const int32_t in_frame = velgor_pcm_format_size(
      static_cast<uint32_t>(s->format), static_cast<uint32_t>(s->conversion->source_channels));
  const int32_t out_frame =
      velgor_pcm_format_size(static_cast<uint32_t>(s->format), static_cast<uint32_t>(s->channels));
  if (in_frame <= 0 || out_frame <= 0) return ERR_CONVERSION;
  const auto* from = static_cast<const unsigned char*>(data);
  int32_t taken = 0;
  for (;;) {
    bool more = false;
    const int32_t r = convert_and_send(s, from + taken, bytes - taken, in_frame, out_frame, more);
    // A failure after frames were taken comes back with the next write.
    if (r < 0) return taken > 0 ? taken : r;
    taken += r;
    if (r > 0) s->conversion->wrote_since_status = true;
    if (!more || bytes - taken < in_frame) return taken;
  }
}

// One driver stream of a multichannel handle inside the send loop.
struct Lane {
  velgor_pcm* stream = nullptr;
  int32_t sent = 0;
  int32_t last = 0;
};

// Sends `staged` bytes from every lane's staging buffer. Returns false when a
// prepare failed or nothing moved for too long; `lanes[i].sent` says how far
// each got.
bool send_staged(Lane* lanes, int count, int32_t staged) {
  auto last_progress = std::chrono::steady_clock::now();
  for (;;) {
    for (int i = 0; i < count; ++i) {
      Lane& l = lanes[i];
      l.last = write_stream(l.stream, l.stream->staging_buffer + l.sent, staged - l.sent);
    }
    bool progress = false;
    bool done = true;
    for (int i = 0; i < count; ++i) {
      if (lanes[i].last > 0) {
        lanes[i].sent += lanes[i].last;
        progress = true;
      }
      done = done && lanes[i].sent >= staged;
    }
    // A pass that sent everything needs no pause after it.
    if (done) return true;
    // Pace on the front stream while it has bytes to send, otherwise on the
    // first stream that still has; the result only paces.
    velgor_pcm* pace = lanes[count - 1].stream;
    if (lanes[count - 1].sent >= staged) {
      for (int i = 0; i < count; ++i) {
        if (lanes[i].sent < staged) {
          pace = lanes[i].stream;
          break;
        }
      }
    }
    wait_stream(pace, kWriteWaitTimeout);

    // Rear, center/LFE, front: a stream that fell out of the running states
    // (an underrun, most often) is prepared again and the loop goes on.
    for (int i = 0; i < count; ++i) {
      const int32_t r = lanes[i].last;
      if (r >= 0 || r == VELGOR_EAGAIN) continue;
      if (may_run(velgor_pcm_state(lanes[i].stream))) continue;
      // A prepare is not progress by itself: the writes after it are. A
      // stream that has sent its share and keeps running dry is prepared in
      // every pass, and must not hold off the stall limit.
      if (stream_request(lanes[i].stream, REQ_PCM_PREPARE) < 0) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (progress) {
      last_progress = now;
    } else if (now - last_progress > kStallLimit) {
      return false;
    }
  }
}

int32_t write_split(velgor_pcm* pcm, const unsigned char* data, int32_t bytes,
                    int32_t sample_bytes) {
  Lane lanes[3];
  int count = 0;
  // Write order: rear, center/LFE, front.
  if (pcm->rear_stream) lanes[count++].stream = pcm->rear_stream;
  if (pcm->center_lfe_stream) lanes[count++].stream = pcm->center_lfe_stream;
  lanes[count++].stream = pcm;
  // Source offset of each lane's pair of samples within a caller frame.
  int32_t offset[3];
  int32_t room = INT32_MAX;
  const int32_t group = 2 * sample_bytes;  // one stereo pair
  for (int i = 0; i < count; ++i) {
    velgor_pcm* s = lanes[i].stream;
    if (!s->staging_buffer || s->buffer_bytes < group) return ERR_NO_MEMORY;
    offset[i] = s == pcm ? 0 : s == pcm->rear_stream ? group : 2 * group;
    room = std::min(room, s->buffer_bytes / group);
  }

  const int32_t frame_bytes = sample_bytes * pcm->requested_channels;
  const int32_t frames = bytes / frame_bytes;
  if (frames == 0) return VELGOR_EINVAL;

  // Rounds of at most a staging buffer per stream: no buffer is written past
  // its end, and every frame of the caller is sent.
  int32_t done_frames = 0;
  while (done_frames < frames) {
    const int32_t n = std::min(room, frames - done_frames);
    const unsigned char* src = data + static_cast<size_t>(done_frames) * frame_bytes;
    for (int i = 0; i < count; ++i) {
      unsigned char* dst = lanes[i].stream->staging_buffer;
      for (int32_t f = 0; f < n; ++f) {
        std::memcpy(dst + static_cast<size_t>(f) * group,
                    src + static_cast<size_t>(f) * frame_bytes + offset[i],
                    static_cast<size_t>(group));
      }
      lanes[i].sent = 0;
    }
    const int32_t staged = n * group;
    if (!send_staged(lanes, count, staged)) {
      // Report the frames that every stream has taken; the caller sends the
      // rest again, and no frame is counted that one of the streams lacks.
      int32_t least = staged;
      for (int i = 0; i < count; ++i) least = std::min(least, lanes[i].sent);
      done_frames += least / group;
      break;
    }
    done_frames += n;
  }
  return done_frames * frame_bytes;
}

// Where a filter stands between blocks: the input it keeps and its place.
struct FilterMark {
  std::vector<int16_t> kept[2];
  int32_t position = 0;
  int32_t frac = 0;
};

FilterMark mark_filter(const resample_context& r) {
  FilterMark m;
  for (int32_t ch = 0; ch < r.filter_channels; ++ch) m.kept[ch].assign(r.kept[ch], r.kept[ch] + r.kept_count);
  m.position = r.filter->position;
  m.frac = r.filter->frac;
  return m;
}

// The kept arrays only grow, so the marked samples fit where they were.
void return_to_mark(resample_context& r, const FilterMark& m) {
  for (int32_t ch = 0; ch < r.filter_channels; ++ch) std::copy(m.kept[ch].begin(), m.kept[ch].end(), r.kept[ch]);
  r.kept_count = static_cast<int32_t>(m.kept[0].size());
  r.filter->position = m.position;
  r.filter->frac = m.frac;
}

// Sends `bytes` of device frames whole: waits for room, and prepares a
// stream that ran dry (at the end of a stream, that is no gap). False when
// the device took nothing for too long or failed.
bool send_all(velgor_pcm* s, const unsigned char* data, int32_t bytes) {
  for (int tries = 0; bytes > 0 && tries < 4; ++tries) {
    const int32_t r = send_write(s, data, request_size(s, bytes));
    if (r > 0) {
      data += r;
      bytes -= r;
      tries = 0;
    } else if (r == 0 || r == VELGOR_EAGAIN) {
      wait_stream(s, kWriteWaitTimeout);
    } else if (r != VELGOR_EPIPE || stream_request(s, REQ_PCM_PREPARE) < 0) {
      return false;
    }
  }
  return bytes <= 0;
}

// Lets the stream play what it holds before it closes: an emulated card
// drops what a closed stream still holds. A stream that ran dry before its
// last frames came is started again; the wait is bounded. It looks at the
// stream every 50 ms at most: each look is a round trip to the device, and
// for a sound server's a wake of its plugin and server.
void play_out(velgor_pcm* s) {
  using Clock = std::chrono::steady_clock;
  snd_pcm_status st{};
  if (stream_record_request(s, REQ_PCM_STATUS, &st, sizeof st) != 0 || s->rate <= 0) return;
  if (st.state == SND_PCM_STATE_PREPARED) stream_request(s, REQ_PCM_START);
  const auto queued =
      std::chrono::microseconds(int64_t{st.delay > 0 ? st.delay : 0} * 1000000 / s->rate);
  const auto give_up =
      Clock::now() + std::min<Clock::duration>(queued + kPlayOutSlack, kPlayOutLimit);
  while (Clock::now() < give_up) {
    if (stream_record_request(s, REQ_PCM_STATUS, &st, sizeof st) != 0) return;
    if ((st.state != SND_PCM_STATE_RUNNING && st.state != SND_PCM_STATE_DRAINING) ||
        st.delay <= 0) {
      return;
    }
    const auto left = std::chrono::microseconds(int64_t{st.delay} * 1000000 / s->rate);
    std::this_thread::sleep_for(std::min<Clock::duration>({left, std::chrono::milliseconds(50), give_up - Clock::now()}));
  }
}

// Sends the device frames the conversion owes for the caller's frames so
// far: output k stands at input frame k x source_rate / rate, and those
// before the end of the input are the caller's. Silence after the last
// frame lets the filter reach past it; the filter is then put back where
// it stood, so that frames written later carry the signal on, their first
// outputs standing for the frames sent ahead. False when the device did not
// take them all.
bool send_tail(velgor_pcm* s) {
  StreamConversion& c = *s->conversion;
  resample_context& r = *c.resampler;
  const int32_t out_frame = velgor_pcm_format_size(static_cast<uint32_t>(s->format),
                                                   static_cast<uint32_t>(s->channels));
  if (out_frame <= 0) return false;
  const int64_t due = (c.frames_in * s->rate + c.source_rate - 1) / c.source_rate;
  int64_t skip = c.frames_ahead;  // made by an earlier tail, sent then
  int64_t owed = due - c.frames_out - skip;
  if (owed <= 0) return true;
  const FilterMark mark = mark_filter(r);
  const int32_t pad = r.filter->length + 16;
  const std::vector<int16_t> silence(static_cast<size_t>(pad) * c.source_channels, 0);
  auto* out = reinterpret_cast<int16_t*>(c.conversion_buffer);
  bool sent = true;
  for (int round = 0; sent && owed > 0 && round < 4; ++round) {
    const int32_t produced = resampler_process(&r, out, silence.data(), pad);
    if (produced < 0) break;
    const auto from = static_cast<int32_t>(std::min<int64_t>(skip, produced));
    const auto frames = static_cast<int32_t>(std::min<int64_t>(owed, produced - from));
    skip -= from;
    owed -= frames;
    c.frames_ahead += frames;
    sent = send_all(s, c.conversion_buffer + from * out_frame, frames * out_frame);
  }
  return_to_mark(r, mark);
  return sent && owed <= 0;
}

bool converting_playback(const velgor_pcm* s) {
  return s && s->conversion && s->direction == SND_PCM_STREAM_PLAYBACK && s->conversion->resampler &&
         s->conversion->resampler->filter && s->conversion->source_rate > 0 && s->rate > 0;
}

}  // namespace

void finish_conversion(velgor_pcm* s) {
  if (!converting_playback(s)) return;
  StreamConversion& c = *s->conversion;
  // A block still pending was not all reported taken: the caller gave up on it.
  if (c.converted_bytes != 0 || c.frames_in == 0) return;
  // A dropped stream plays nothing more.
  const int32_t state = velgor_pcm_state(s);
  if (state != SND_PCM_STATE_PREPARED && state != SND_PCM_STATE_RUNNING &&
      state != SND_PCM_STATE_XRUN) {
    return;
  }
  if (send_tail(s)) play_out(s);
}

// A caller that waits for its stream to play out (its delay to reach 0)
// asks for the status every few tens of milliseconds: the tail goes out
// while the device still plays, once what the stream holds would play in
// less than a period (at least a tenth of a second), or once the caller has
// stopped writing and the stream's buffer holds less than that. A sound
// server takes frames well ahead of playing them and drops those that come
// after it took the last ones, so the tail must reach the device before the
// buffer in front of it runs empty, not only before the sound ends. A write
// after it carries on from the filter's place, so sending it early loses
// nothing.
void send_tail_before_dry(velgor_pcm* s, const snd_pcm_status& st) {
  if (!converting_playback(s)) return;
  StreamConversion& c = *s->conversion;
  const bool feeding = c.wrote_since_status;
  c.wrote_since_status = false;
  if (st.state != SND_PCM_STATE_RUNNING || c.converted_bytes != 0 || c.frames_in == 0) return;
  const int32_t out_frame = velgor_pcm_format_size(static_cast<uint32_t>(s->format),
                                                   static_cast<uint32_t>(s->channels));
  if (out_frame <= 0) return;
  const int64_t buffer = s->buffer_bytes / out_frame;
  const int64_t period = s->period_bytes / out_frame;
  const int64_t soon = std::min<int64_t>(buffer / 2, std::max<int64_t>(period, s->rate / 10));
  const int64_t buffered = buffer - std::min<int64_t>(buffer, st.avail);
  if (st.delay > soon && (feeding || buffered > soon)) return;
  send_tail(s);
}

int32_t write_stream(velgor_pcm* stream, const void* data, int32_t bytes) {
  if (!stream || !data || bytes <= 0) return ERR_BAD_STREAM;
  if (stream->conversion) return write_converting(stream, data, bytes);
  return send_write(stream, data, request_size(stream, bytes));
}

}  // namespace velgor

using namespace velgor;

extern "C" {

int32_t velgor_pcm_write(velgor_pcm* pcm, const void* data, int32_t bytes) {
  if (!pcm) return ERR_BAD_STREAM;
  const int32_t sample_bytes = velgor_pcm_format_size(static_cast<uint32_t>(pcm->format), 1);
  if (!data || bytes <= 0) return ERR_NO_MEMORY;
  // The caller's frames go through the split whenever they are wider than
  // what the front stream takes: attached streams, or a three-channel open
  // whose front stream carries two of them.
  const int32_t front_layout = pcm->conversion ? pcm->conversion->source_channels : pcm->channels;
  if (pcm->requested_channels <= front_layout ||
      (!pcm->rear_stream && !pcm->center_lfe_stream && pcm->requested_channels <= 2)) {
    return write_stream(pcm, data, bytes);
  }
  if (!pcm->staging_buffer) return ERR_NO_MEMORY;
  if (sample_bytes <= 0) return VELGOR_EINVAL;
  return write_split(pcm, static_cast<const unsigned char*>(data), bytes, sample_bytes);
}

int32_t velgor_pcm_read(velgor_pcm* pcm, void* buffer, int32_t bytes) {
  if (!pcm || !buffer || bytes <= 0) return ERR_BAD_STREAM;
  const int32_t n = request_size(pcm, bytes);
  const int32_t r = stream_transfer(pcm, REQ_PCM_READ, buffer, n);
  return r > n ? n : r;
}

}  // extern "C"
