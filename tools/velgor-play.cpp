// velgor-play: plays and records WAV files through the library VELGOR, in the
// manner of aplay and arecord.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tool-cards.h"
#include "tool-report.h"
#include "velgor-play-wav.h"
#include "velgor.h"

namespace velgor::tools {
const char* const kToolName = "velgor-play";
}  // namespace velgor::tools

namespace {

using velgor::tools::card_gone;
using velgor::tools::gone_text;
using velgor::tools::report;

constexpr int kExitError = 1;    // playing or recording failed
constexpr int kExitUsage = 2;    // bad command line or unusable file
constexpr int kExitRefused = 3;  // the library did not start

const char* const kUsage =
    "Usage: velgor-play [OPTIONS] FILE.wav             play a WAV file\n"
    "       velgor-play [OPTIONS] --record FILE.wav --duration SECONDS\n"
    "       velgor-play [OPTIONS] --tone HZ --duration SECONDS [--output-wav FILE] [--play]\n"
    "       velgor-play --list\n"
    "\n"
    "Plays 16-bit PCM WAV files (1, 2, 4 or 6 channels, any rate) and records\n"
    "from a capture stream through the VELGOR audio library. The library converts\n"
    "the rate and channel count when the device cannot take the file's.\n"
    "\n"
    "Options:\n"
    "  -c, --card CARD        card number (default 0)\n"
    "  -d, --device N         PCM instance (default 0); the EMU10K1 and Audigy cards\n"
    "                         use it, the others pick an instance by channel count\n"
    "  -l, --list             each card's PCM instances and their channel counts\n"
    "  -r, --record FILE      record into FILE (16-bit PCM WAV)\n"
    "  -t, --duration SECONDS how long to record (required with --record)\n"
    "      --rate HZ          recording rate (default: 48000, or what the device runs at)\n"
    "      --tone HZ          play a generated sine tone (48000 Hz stereo) for --duration\n"
    "      --output-wav FILE  with --tone: also keep the tone in FILE; then it plays only\n"
    "                         with --play\n"
    "      --play             with --tone and --output-wav: play it as well\n"
    "  -q, --quiet            no messages and no progress\n"
    "  -h, --help             this text\n"
    "\n"
    "Progress (time played of total) shows when standard output is a terminal.\n"
    "The driver is reached at $VELGOR_DEVICE, else $XDG_RUNTIME_DIR/ALSA32$, else\n"
    "/tmp/velgor-<uid>/ALSA32$; start velgor-driver first. A driver that does not\n"
    "answer within $VELGOR_TIMEOUT_MS milliseconds (default 5000) fails the command.\n"
    "Exit status: 0 success, 1 playing or recording failed, 2 bad usage or file,\n"
    "3 the library did not start.\n";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage_error(const std::string& what) {
  report("%s\nTry 'velgor-play --help'.", what.c_str());
  return kExitUsage;
}

bool parse_int(const char* text, long lo, long hi, int32_t& out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || end == text || *end || v < lo || v > hi) return false;
  out = static_cast<int32_t>(v);
  return true;
}

std::string describe(int32_t code) {
  switch (code) {
    case ERR_REQUEST_FAILED: return "the driver could not be reached or failed the request";
    case ERR_BAD_ARGUMENT: return "bad argument";
    case ERR_NO_MEMORY: return "out of memory";
    case ERR_BAD_CARD: return "no such card, or no PCM instance with enough channels";
    case ERR_BAD_STREAM: return "the stream parameters could not be negotiated";
    case ERR_STREAM_REFUSED: return "the driver refused the stream";
    case ERR_CONVERSION: return "the rate/channel conversion could not be set up";
    case VELGOR_EPIPE: return "underrun or overrun";
    case VELGOR_ENODEV: return "the sound device is gone (its sound server ended, or it was unplugged)";
    case VELGOR_EINVAL: return "invalid argument";
    default: return "error " + std::to_string(code);
  }
}

// A failed stream call as the user is told of it: a lost card says so,
// whatever the call returned.
std::string failure(int32_t card, int32_t code) {
  if (code == VELGOR_ENODEV || card_gone(card)) {
    return "the sound device is gone: " + gone_text(card);
  }
  return describe(code);
}

// False when the card cannot be played on or recorded from (and said so).
bool card_usable(int32_t card) {
  std::string why = velgor::tools::card_unusable(card);
  if (why.empty() && card_gone(card)) why = gone_text(card);
  if (why.empty()) return true;
  report("%s", why.c_str());
  return false;
}

std::string clock_text(double seconds) {
  const auto s = static_cast<long>(seconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld", s / 60, s % 60);
  return buf;
}

struct Options {
  int32_t card = 0;
  int32_t device = 0;
  bool list = false;
  bool quiet = false;
  std::string record;
  double duration = -1;
  int32_t rate = 0;
  std::string file;
  double tone = 0;
  std::string output_wav;
  bool play = false;
};

// A stereo sine tone at 48000 Hz into a WAV file.
bool write_tone(const std::string& path, double hz, double seconds) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  constexpr int32_t kRate = 48000;
  const auto frames = static_cast<uint32_t>(std::llround(seconds * kRate));
  bool ok = velgor::play::write_wav_header(f, 2, kRate, frames * 4);
  std::vector<int16_t> block;
  for (uint32_t i = 0; ok && i < frames; ++i) {
    const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * i / kRate)));
    block.push_back(v);
    block.push_back(v);
    if (block.size() >= 8192 || i + 1 == frames) {
      ok = std::fwrite(block.data(), 2, block.size(), f) == block.size();
      block.clear();
    }
  }
  return std::fclose(f) == 0 && ok;
}

// Every card with its instances; a lost card is marked, and so is one whose
// instances could not be read. The result: the exit status.
int list_cards() {
  const int32_t cards = velgor_get_cards();
  if (cards < 0) {
    report("cannot list the cards: %s", velgor::tools::startup_text().c_str());
    return kExitError;
  }
  int rc = 0;
  for (int32_t card = 0; card < cards; ++card) {
    snd_ctl_card_info info{};
    if (velgor_get_card_info(card, &info) != 0) {
      std::printf("card %d: (no information)\n", card);
      continue;
    }
    const bool gone = card_gone(card);
    std::printf("card %d: %.16s [%.32s], driver %.16s, chip family %d%s\n", card, info.id,
                info.name, info.driver, velgor_get_chip_family(card), gone ? " (gone)" : "");
    if (gone) {
      report("%s", gone_text(card).c_str());
      rc = kExitError;
      continue;
    }
    const int32_t n = velgor_get_pcm_instances(card);
    if (n < 0) {
      report("%s", velgor::tools::uncounted_text(card, n).c_str());
      rc = kExitError;
      continue;
    }
    if (n == 0) {
      std::printf("  no PCM instances\n");
      continue;
    }
    std::vector<pcm_instance_caps> caps(static_cast<size_t>(n));
    if (velgor_pcm_get_caps(card, caps.data()) != 0) {
      std::printf("  PCM instances could not be read\n");
      continue;
    }
    for (int32_t i = 0; i < n; ++i) {
      const auto& c = caps[static_cast<size_t>(i)];
      std::printf("  pcm %d: '%.64s' playback %u channels, capture %u channels\n", i, c.name,
                  c.playback.max_channels, c.capture.max_channels);
    }
  }
  return rc;
}

// How a playback keeps time with its stream across the blocks it writes.
struct Pacing {
  int32_t rate = 0;         // frames per second written
  int32_t frame_bytes = 0;  // bytes per frame written
  bool started = false;
  int32_t room = 0;     // bytes the buffer was last known to have free; 0: not known
  bool full = false;    // the last write filled the buffer: wait for room first
  int64_t held = 0;     // frames the stream holds when full, as the last status said
  double per_frame = 1.0;  // the stream's frames per frame written
  std::chrono::steady_clock::time_point asked{};   // the last status
  std::chrono::steady_clock::time_point filled{};  // the last write that filled the buffer
  uint64_t frames = 0;  // frames written since the stream was prepared
};

// Whole frames of `frames` as bytes written: an offer is never part of a frame.
int32_t offer_bytes(const Pacing& p, double frames) {
  return int32_t(std::min(double(INT32_MAX / 2 / p.frame_bytes), frames)) * p.frame_bytes;
}

// Sleeps until half of what the stream holds when full (`p.held`) is free,
// from `avail` free now; the result: the bytes free then.
int32_t sleep_until_half_free(const Pacing& p, int64_t avail) {
  const int64_t half = p.held / 2;
  if (const int64_t short_of = half - avail; short_of > 0) {
    const double seconds = double(short_of) / (p.per_frame * p.rate);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::min<int64_t>(500'000, int64_t(seconds * 1e6))));
  }
  const double free_frames = double(std::max(half, avail)) / p.per_frame;
  return offer_bytes(p, free_frames);
}

// Waits for room once a write was short or refused: the buffer is full. A
// stream wait ends at the next period of room, dozens of times a second; a
// running stream instead sleeps until half its buffer is free, on the
// timer as a sound server schedules. Any other state is the stream
// wait's to tell of. The result: the bytes now free, or 0 when not known.
int32_t wait_for_room(velgor_pcm* pcm, Pacing& p) {
  snd_pcm_status st{};
  if (p.rate > 0 && velgor_pcm_status(pcm, &st) == 0 && st.state == SND_PCM_STATE_RUNNING &&
      st.delay > 0) {
    // The device counts its own frames: at another rate when the library
    // converts. Its frames per frame written tell the two apart.
    p.per_frame = p.frames > 0 && st.appl_ptr > 0 ? double(st.appl_ptr) / double(p.frames) : 1.0;
    p.held = int64_t{st.avail} + st.delay;
    p.asked = std::chrono::steady_clock::now();
    return sleep_until_half_free(p, st.avail);
  }
  p.held = 0;
  velgor_pcm_wait(pcm, 1000);
  return 0;
}

// Room once a write filled the buffer (it was short, or took all the room
// known to be free): the buffer plays on at its rate from then, so the
// player sleeps without asking and offers what played since. A status every
// three seconds keeps the device's clock and the machine's from drifting
// apart (they part by well under a millisecond in that time); each is a
// round trip to the device, and on a sound server a wake of its plugin.
int32_t wait_for_room_after_filling(velgor_pcm* pcm, Pacing& p) {
  using Clock = std::chrono::steady_clock;
  if (p.held <= 0 || Clock::now() - p.asked > std::chrono::seconds(3)) return wait_for_room(pcm, p);
  const double frames_per_second = p.per_frame * p.rate;
  const auto played = [&] {
    const double seconds = std::chrono::duration<double>(Clock::now() - p.filled).count();
    return std::min<int64_t>(p.held, int64_t(seconds * frames_per_second));
  };
  sleep_until_half_free(p, played());
  // What oversleeping freed is offered too, so that no error adds up.
  const double free_frames = double(played()) / p.per_frame;
  return offer_bytes(p, free_frames);
}

// Writes `data`, waiting for room once a write filled the buffer, and
// recovers from an underrun. With `until_full` it returns once the buffer is
// full instead of waiting: the caller tops the rest up with what follows, so
// one request carries the end of one block and the start of the next. The
// result: the bytes written, or -1 after a failure was reported.
int32_t write_frames(const Options& o, velgor_pcm* pcm, const unsigned char* data, int32_t bytes,
                     Pacing& p, bool until_full) {
  int32_t done = 0;
  while (done < bytes && !g_stop) {
    if (p.full) {
      if (until_full && done > 0) break;
      p.room = wait_for_room_after_filling(pcm, p);
      p.full = false;
    }
    // Offer what fits, when known: the rest would cross the socket only to
    // come back.
    const int32_t left = bytes - done;
    const int32_t offer = p.room > 0 ? std::min(p.room, left) : left;
    const int32_t r = velgor_pcm_write(pcm, data + done, offer);
    if (r > 0) {
      done += r;
      p.frames += uint64_t(r / p.frame_bytes);
      if (!p.started) {
        // The driver starts a stream with its first frames; start one that waits.
        if (velgor_pcm_state(pcm) == SND_PCM_STATE_PREPARED) velgor_pcm_start(pcm);
        p.started = true;
      }
      if (p.room > 0) p.room = std::max(0, p.room - r);
      // Full now: writing again at once would only hand over the few frames
      // played meanwhile, a request for each.
      if (r < offer || p.room == 0) {
        p.full = true;
        p.filled = std::chrono::steady_clock::now();
      }
    } else if (r == 0 || r == VELGOR_EAGAIN) {
      // Refused: what a status said is free is not to be trusted (a sound
      // server's device counts its own way); the device's wait says.
      velgor_pcm_wait(pcm, 1000);
      p.room = 0;
    } else if (r == VELGOR_EPIPE) {
      // A device that went away may leave its stream in an underrun.
      if (card_gone(o.card)) {
        report("write failed: %s", failure(o.card, VELGOR_ENODEV).c_str());
        return -1;
      }
      if (!o.quiet) report("underrun, going on");
      if (const int32_t e = velgor_pcm_prepare(pcm); e < 0) {
        report("cannot recover from the underrun: %s", failure(o.card, e).c_str());
        return -1;
      }
      p.started = false;
      p.room = 0;
      p.full = false;
      p.held = 0;
      p.frames = 0;
    } else {
      report("write failed: %s", failure(o.card, r).c_str());
      return -1;
    }
  }
  return done;
}

// Until what was written has been heard, or the stream stopped. A status
// is a round trip to the device (a sound server's plugin and server wake for
// it), so what plays before the last fifth of a second is slept through,
// looking only at a stop asked for meanwhile; the rest is looked at every
// 50 ms, since the library sends the tail its conversion holds at a status
// once a tenth of a second or so is left. False, after saying so, when the
// driver can no longer tell: the end may never have played.
bool drain(velgor_pcm* pcm, int32_t rate, int32_t card) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!g_stop && Clock::now() < give_up) {
    snd_pcm_status st{};
    if (const int32_t r = velgor_pcm_status(pcm, &st); r != 0) {
      report("lost the stream before the end was played: %s", failure(card, r).c_str());
      return false;
    }
    if (st.state != SND_PCM_STATE_RUNNING && st.state != SND_PCM_STATE_DRAINING) return true;
    if (st.delay <= 0) return true;
    const double left_ms = 1000.0 * st.delay / (rate > 0 ? rate : 48000);
    const double nap_ms = left_ms > 250 ? left_ms - 200 : std::min(50.0, std::max(1.0, left_ms));
    const auto until = std::min(Clock::now() + std::chrono::microseconds(int64_t(nap_ms * 1000)), give_up);
    while (!g_stop && Clock::now() < until) {
      std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
    }
  }
  return true;
}

// A 16-bit stream on the card, or nullptr after saying why.
velgor_pcm* open_stream(const Options& o, int32_t direction, int32_t rate, int32_t channels) {
  velgor_pcm* pcm = nullptr;
  const int32_t r = velgor_pcm_open(o.card, direction, o.device, 0, rate, channels,
                                    SND_PCM_FORMAT_S16_LE, &pcm);
  if (r == 0) return pcm;
  report("cannot open a %s stream on card %d: %s",
         direction == SND_PCM_STREAM_PLAYBACK ? "playback" : "capture", o.card,
         failure(o.card, r).c_str());
  if (pcm) velgor_pcm_close(pcm);
  return nullptr;
}

// Opens `path` and reads its WAV header. false: a failure, already reported.
bool open_wav(const std::string& path, std::FILE*& f, velgor::play::WavInfo& wav) {
  f = std::fopen(path.c_str(), "rb");
  if (!f) {
    report("cannot open '%s': %s", path.c_str(), std::strerror(errno));
    return false;
  }
  std::string error;
  if (!velgor::play::read_wav_header(f, wav, error)) {
    report("'%s': %s", path.c_str(), error.c_str());
    std::fclose(f);
    return false;
  }
  return true;
}

// Feeds the file's samples to the stream, showing progress on a terminal;
// the result is the exit status.
int feed(const Options& o, velgor_pcm* pcm, std::FILE* f, const velgor::play::WavInfo& wav) {
  const double total = double(wav.data_bytes) / wav.block_align / wav.rate;
  const bool progress = !o.quiet && ::isatty(STDOUT_FILENO);
  std::vector<unsigned char> block(static_cast<size_t>(wav.block_align) * 16384);
  std::fseek(f, long(wav.data_offset), SEEK_SET);
  uint64_t left = wav.data_bytes, played = 0;
  size_t held = 0;  // bytes of the block read but not yet written
  Pacing pacing{wav.rate, wav.block_align};
  int rc = 0;
  auto last_shown = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  while (rc == 0 && (left > 0 || held > 0) && !g_stop) {
    const size_t want = std::min<uint64_t>(left, block.size() - held);
    const size_t got = std::fread(block.data() + held, 1, want, f);
    if (got != want) {
      report("'%s': read error after %llu bytes of samples", o.file.c_str(),
             static_cast<unsigned long long>(played + held));
      rc = kExitError;
      break;
    }
    left -= got;
    held += got;
    const int32_t w = write_frames(o, pcm, block.data(), int32_t(held), pacing, left > 0);
    if (w < 0) {
      rc = kExitError;
      break;
    }
    std::memmove(block.data(), block.data() + w, held - size_t(w));
    held -= size_t(w);
    played += uint64_t(w);
    const auto now = std::chrono::steady_clock::now();
    if (progress && (now - last_shown > std::chrono::milliseconds(100) || left == 0)) {
      const double at = double(played) / wav.block_align / wav.rate;
      std::printf("\r%s of %s", clock_text(at).c_str(), clock_text(total).c_str());
      std::fflush(stdout);
      last_shown = now;
    }
  }
  if (progress) std::printf("\n");
  return rc;
}

int play(const Options& o) {
  std::FILE* f = nullptr;
  velgor::play::WavInfo wav;
  if (!open_wav(o.file, f, wav)) return kExitUsage;
  if (!card_usable(o.card)) {
    std::fclose(f);
    return kExitError;
  }
  if (!o.quiet) {
    const double total = double(wav.data_bytes) / wav.block_align / wav.rate;
    std::fprintf(stderr, "Playing WAVE '%s': 16-bit, %d Hz, %d channel%s, %s, card %d\n",
                 o.file.c_str(), wav.rate, wav.channels, wav.channels == 1 ? "" : "s",
                 clock_text(total).c_str(), o.card);
  }
  velgor_pcm* pcm = open_stream(o, SND_PCM_STREAM_PLAYBACK, wav.rate, wav.channels);
  if (!pcm) {
    std::fclose(f);
    return kExitError;
  }
  int rc = 0;
  if (const int32_t p = velgor_pcm_prepare(pcm); p < 0) {
    report("cannot prepare the stream: %s", failure(o.card, p).c_str());
    rc = kExitError;
  }
  if (rc == 0) rc = feed(o, pcm, f, wav);
  if (rc == 0 && !g_stop && !drain(pcm, wav.rate, o.card)) rc = kExitError;
  if (g_stop) velgor_pcm_drop(pcm);
  velgor_pcm_close(pcm);
  std::fclose(f);
  if (g_stop && rc == 0) {
    if (!o.quiet) report("interrupted");
    return kExitError;
  }
  return rc;
}

// What a recording is made in: the device's own layout on the instance the
// library opens, so that nothing is converted.
struct CaptureFormat {
  int32_t channels = 0;
  int32_t rate = 0;
};

// The capture instance's channel count and a rate within its range (--rate,
// else 48000 or the nearest it takes). false: a failure, already reported,
// with the exit status in `rc`.
bool choose_capture_format(const Options& o, CaptureFormat& fmt, int& rc) {
  rc = kExitError;
  const int32_t instance = velgor_pcm_open_instance(o.card, SND_PCM_STREAM_CAPTURE, o.device, 1);
  const int32_t n = velgor_get_pcm_instances(o.card);
  if (n < 0) {
    report("%s", velgor::tools::uncounted_text(o.card, n).c_str());
    return false;
  }
  std::vector<pcm_instance_caps> caps(static_cast<size_t>(n));
  if (n == 0 || velgor_pcm_get_caps(o.card, caps.data()) != 0) {
    report("card %d has no PCM instances to record from", o.card);
    return false;
  }
  if (instance < 0 || instance >= n || caps[size_t(instance)].capture.max_channels == 0) {
    report("card %d has no capture instance%s", o.card, o.device ? " at that --device" : "");
    return false;
  }
  const pcm_stream_caps& cap = caps[size_t(instance)].capture;
  fmt.channels = static_cast<int32_t>(cap.max_channels);
  rc = kExitUsage;
  int32_t rate = o.rate;
  if (cap.rate_min == cap.rate_max && cap.rate_min > 0) {
    if (rate && rate != int32_t(cap.rate_min)) {
      report("the capture device records at %u Hz only", cap.rate_min);
      return false;
    }
    rate = int32_t(cap.rate_min);
  } else if (rate == 0) {
    rate = 48000;
    if (cap.rate_max && uint32_t(rate) > cap.rate_max) rate = int32_t(cap.rate_max);
    if (uint32_t(rate) < cap.rate_min) rate = int32_t(cap.rate_min);
  } else if ((cap.rate_max && uint32_t(rate) > cap.rate_max) || uint32_t(rate) < cap.rate_min) {
    report("the capture device records at %u to %u Hz", cap.rate_min, cap.rate_max);
    return false;
  }
  fmt.rate = rate;
  rc = 0;
  return true;
}

// Reads `bytes` of whole frames into `out` after its header, recovering from
// overruns. `written` counts the bytes kept; the result is the exit status.
int capture_into(const Options& o, velgor_pcm* pcm, const CaptureFormat& fmt, uint64_t bytes,
                 std::FILE* out, uint32_t& written) {
  const int32_t frame = fmt.channels * 2;
  std::vector<unsigned char> block(size_t(frame) * 4096);
  const bool progress = !o.quiet && ::isatty(STDOUT_FILENO);
  int rc = 0;
  while (bytes > 0 && !g_stop) {
    const auto want = int32_t(bytes < block.size() ? bytes : block.size());
    const int32_t got = velgor_pcm_read(pcm, block.data(), want);
    if (got > 0) {
      const int32_t whole = got / frame * frame;
      if (std::fwrite(block.data(), 1, size_t(whole), out) != size_t(whole)) {
        report("cannot write '%s'", o.record.c_str());
        rc = kExitError;
        break;
      }
      written += uint32_t(whole);
      bytes -= uint64_t(whole);
      // A short read emptied the buffer: wait for a period to come in.
      if (got < want && bytes > 0) velgor_pcm_wait(pcm, 1000);
      if (progress) {
        std::printf("\r%s of %s", clock_text(double(written) / frame / fmt.rate).c_str(),
                    clock_text(o.duration).c_str());
        std::fflush(stdout);
      }
    } else if (got == 0 || got == VELGOR_EAGAIN) {
      velgor_pcm_wait(pcm, 1000);
    } else if (got == VELGOR_EPIPE) {
      // A device that went away may leave its stream in an overrun.
      if (card_gone(o.card)) {
        report("read failed: %s", failure(o.card, VELGOR_ENODEV).c_str());
        rc = kExitError;
        break;
      }
      if (!o.quiet) report("overrun, going on");
      if (const int32_t e = velgor_pcm_prepare(pcm); e < 0) {
        report("cannot recover from the overrun: %s", failure(o.card, e).c_str());
        rc = kExitError;
        break;
      }
      velgor_pcm_start(pcm);
    } else {
      report("read failed: %s", failure(o.card, got).c_str());
      rc = kExitError;
      break;
    }
  }
  if (progress) std::printf("\n");
  return rc;
}

int record(const Options& o) {
  if (!card_usable(o.card)) return kExitError;
  snd_ctl_card_info info{};
  if (const int32_t r = velgor_get_card_info(o.card, &info); r != 0) {
    report("no card %d: %s", o.card, failure(o.card, r).c_str());
    return kExitError;
  }
  CaptureFormat fmt;
  if (int rc = 0; !choose_capture_format(o, fmt, rc)) return rc;

  std::FILE* out = std::fopen(o.record.c_str(), "wb");
  if (!out) {
    report("cannot create '%s': %s", o.record.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  velgor_pcm* pcm = open_stream(o, SND_PCM_STREAM_CAPTURE, fmt.rate, fmt.channels);
  if (!pcm) {
    std::fclose(out);
    std::remove(o.record.c_str());
    return kExitError;
  }
  if (!o.quiet) {
    std::fprintf(stderr, "Recording WAVE '%s': 16-bit, %d Hz, %d channel%s, %.3g s, card %d\n",
                 o.record.c_str(), fmt.rate, fmt.channels, fmt.channels == 1 ? "" : "s",
                 o.duration, o.card);
  }
  const auto frame = static_cast<uint32_t>(fmt.channels * 2);
  const auto frames_total = static_cast<uint64_t>(std::llround(o.duration * fmt.rate));
  uint64_t bytes = frames_total * frame;
  // A WAV data chunk holds at most 4 GiB.
  if (bytes > 0xFFFFFF00u) bytes = 0xFFFFFF00u / frame * frame;
  velgor::play::write_wav_header(out, fmt.channels, fmt.rate, 0);
  velgor_pcm_prepare(pcm);
  velgor_pcm_start(pcm);
  uint32_t written = 0;
  int rc = capture_into(o, pcm, fmt, bytes, out, written);
  velgor_pcm_drop(pcm);
  velgor_pcm_close(pcm);
  if (!velgor::play::finish_wav(out, written)) {
    report("cannot finish '%s'", o.record.c_str());
    rc = kExitError;
  }
  std::fclose(out);
  return rc;
}

// Plays a generated tone: kept in --output-wav (and played with --play), or
// in a temporary file played and removed.
int tone(const Options& o) {
  std::string path = o.output_wav;
  if (path.empty()) {
    char tmp[] = "/tmp/velgor-play-tone-XXXXXX";
    const int fd = ::mkstemp(tmp);
    if (fd < 0) {
      report("cannot create a temporary file: %s", std::strerror(errno));
      return kExitError;
    }
    ::close(fd);
    path = tmp;
  }
  if (!write_tone(path, o.tone, o.duration)) {
    report("cannot write '%s'", path.c_str());
    return kExitError;
  }
  if (!o.output_wav.empty() && !o.quiet) {
    report("wrote the tone to '%s'", path.c_str());
  }
  int rc = 0;
  if (o.output_wav.empty() || o.play) {
    Options p = o;
    p.file = path;
    rc = play(p);
  }
  if (o.output_wav.empty()) std::remove(path.c_str());
  return rc;
}

// A number within lo..hi with nothing after it.
bool parse_double(const char* text, double lo, double hi, double& out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end || !(v > lo) || v > hi) return false;
  out = v;
  return true;
}

enum LongOnly { kOptRate = 256, kOptTone, kOptOutputWav, kOptPlay };

const option kLongOptions[] = {
    {"card", required_argument, nullptr, 'c'},
    {"device", required_argument, nullptr, 'd'},
    {"list", no_argument, nullptr, 'l'},
    {"record", required_argument, nullptr, 'r'},
    {"duration", required_argument, nullptr, 't'},
    {"rate", required_argument, nullptr, kOptRate},
    {"tone", required_argument, nullptr, kOptTone},
    {"output-wav", required_argument, nullptr, kOptOutputWav},
    {"play", no_argument, nullptr, kOptPlay},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// What an option's value must be, for the message when it is not.
std::string wanted_value(int opt) {
  switch (opt) {
    case 'c': return "--card needs a number from 0 to 255";
    case 'd': return "--device needs a number from 0 to 255";
    case kOptRate: return "--rate needs a number of Hz";
    case kOptTone: return "--tone needs a frequency in Hz above 0 (at most 24000)";
    case 't': return "--duration needs a number of seconds above 0 (at most 86400)";
    case 'r': return "--record needs a file name";
    default: return "--output-wav needs a file name";
  }
}

// Reads the command line into `o`. Returns -1 to go on, else the exit status
// (the help was shown, or the command line is wrong and was reported).
int parse_options(int argc, char** argv, Options& o) {
  opterr = 0;  // the messages below name the option and what it needs
  int opt;
  while ((opt = getopt_long(argc, argv, ":c:d:lr:t:qh", kLongOptions, nullptr)) != -1) {
    bool ok = true;
    switch (opt) {
      case 'h': std::fputs(kUsage, stdout); return 0;
      case 'l': o.list = true; break;
      case 'q': o.quiet = true; break;
      case kOptPlay: o.play = true; break;
      case 'c': ok = parse_int(optarg, 0, 255, o.card); break;
      case 'd': ok = parse_int(optarg, 0, 255, o.device); break;
      case kOptRate: ok = parse_int(optarg, 1, 1000000, o.rate); break;
      case kOptTone: ok = parse_double(optarg, 0, 24000, o.tone); break;
      case 't': ok = parse_double(optarg, 0, 86400, o.duration); break;
      case 'r': o.record = optarg; break;
      case kOptOutputWav: o.output_wav = optarg; break;
      case ':': return usage_error(wanted_value(optopt));
      default: return usage_error("unknown option '" + std::string(argv[optind - 1]) + "'");
    }
    if (!ok) return usage_error(wanted_value(opt));
  }
  if (optind < argc) o.file = argv[optind++];
  if (optind < argc) return usage_error("only one file plays at a time");
  return -1;
}

// The options that go together; "" when they do.
std::string option_conflict(const Options& o) {
  const bool tone = o.tone > 0;
  if (!o.list && o.record.empty() && o.file.empty() && !tone) return "no WAV file given";
  if (int(!o.record.empty()) + int(!o.file.empty()) + int(tone) > 1) {
    return "give one of a file to play, --record or --tone";
  }
  if (!o.record.empty() && o.duration <= 0) return "--record needs --duration";
  if (tone && o.duration <= 0) return "--tone needs --duration";
  if (o.record.empty() && !tone && o.duration > 0) return "--duration goes with --record or --tone";
  if (!tone && (!o.output_wav.empty() || o.play)) return "--output-wav and --play go with --tone";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const int rc = parse_options(argc, argv, o); rc >= 0) return rc;
  if (const std::string why = option_conflict(o); !why.empty()) return usage_error(why);

  const char* reason = nullptr;
  if (const int32_t s = velgor_startup_result(&reason); s != 0) {
    report(
        "the VELGOR library did not start: %s\n"
        "Start velgor-driver (or point VELGOR_DEVICE at its socket) and retry.",
        reason ? reason : describe(s).c_str());
    return kExitRefused;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (o.list) return list_cards();
  if (!o.record.empty()) return record(o);
  if (o.tone > 0) return tone(o);
  return play(o);
}
