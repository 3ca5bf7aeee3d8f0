// device_probe: plays noise on an ALSA device in a chosen call pattern and
// says what the process spent on it, so that a pattern's cost inside a sound
// server's plugin can be told apart from the cost of the threads around it.
//   device_probe [OPTIONS]      (--help lists them)
// The default is the driver's host pattern: non-blocking, a period of 4410
// frames, 3 periods, a wake at one period of room, start and stop thresholds
// "never" (started after the first write), a poll on the device's
// descriptors, and at each wake: revents, avail_update, status, and one
// write of at most a period. The last line it prints is
//   cpu_s=... wall_s=... wakes=... writes=... naps=... underruns=... (and the
//   CPU seconds this thread spent inside each kind of call)
// CPU is the whole process's (the plugin's own threads included, those that
// ended too), after the device is closed.
#include <alsa/asoundlib.h>
#include <getopt.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "Usage: device_probe [OPTIONS]\n"
    "Plays SECONDS of 16-bit stereo noise on an ALSA device and prints its CPU.\n"
    "  -D, --device NAME     ALSA PCM (default: pulse)\n"
    "  -s, --seconds S       how long (default 6)\n"
    "  -r, --rate HZ         (default 44100)\n"
    "      --period FRAMES   period size (default 4410)\n"
    "      --periods N       periods in the buffer (default 3)\n"
    "      --aplay-setup     the buffer as aplay sets it up instead: buffer time\n"
    "                        at most 500 ms, a quarter of it a period, start at a\n"
    "                        full buffer, stop at an empty one\n"
    "      --avail-min N     wake at N frames of room (default: one period)\n"
    "      --blocking        blocking writes of one period, no poll (as aplay)\n"
    "      --look KIND       what each wake asks before writing: status (default),\n"
    "                        delay, none\n"
    "      --write-all       write all the room there is at a wake, not one period\n"
    "  -h, --help            this text\n";

struct Options {
  std::string device = "pulse";
  double seconds = 6;
  unsigned rate = 44100;
  snd_pcm_uframes_t period = 4410;
  unsigned periods = 3;
  bool aplay_setup = false;
  snd_pcm_uframes_t avail_min = 0;  // 0: one period
  bool blocking = false;
  enum class Look { status, delay, none } look = Look::status;
  bool write_all = false;
};

constexpr unsigned kChannels = 2;
constexpr size_t kFrameBytes = kChannels * 2;

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double wall_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds this thread spent inside one kind of call, and how often.
struct CallCost {
  const char* name;
  double seconds = 0;
  long calls = 0;
};

template <typename F>
auto timed(CallCost& cost, F&& call) {
  const double t0 = thread_cpu();
  auto r = call();
  cost.seconds += thread_cpu() - t0;
  ++cost.calls;
  return r;
}

// What is played: `total` frames, taken round from a block of `ring` frames.
struct Source {
  const char* block;
  snd_pcm_uframes_t ring;
  snd_pcm_uframes_t total;
  // At most `n` frames from frame `at` on, up to the block's end.
  const char* at(snd_pcm_uframes_t at, snd_pcm_uframes_t& n) const {
    n = std::min(n, ring - at % ring);
    return block + at % ring * kFrameBytes;
  }
};

struct Counts {
  long wakes = 0, naps = 0, underruns = 0;
  CallCost poll{"poll"}, revents{"revents"}, avail{"avail_update"}, look{"status"},
      write{"writei"}, drain{"drain"};
};

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "device_probe: %s: %s\n", what, snd_strerror(rc));
  std::exit(1);
}

void configure(snd_pcm_t* pcm, const Options& o, snd_pcm_uframes_t& period,
               snd_pcm_uframes_t& buffer) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  unsigned rate = o.rate;
  int rc = snd_pcm_hw_params_any(pcm, hw);
  if (rc >= 0) rc = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
  if (rc >= 0) rc = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
  if (rc >= 0) rc = snd_pcm_hw_params_set_channels(pcm, hw, kChannels);
  if (rc >= 0) rc = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr);
  if (rc < 0) die("hardware parameters", rc);
  if (o.aplay_setup) {
    unsigned buffer_us = 0;
    snd_pcm_hw_params_get_buffer_time_max(hw, &buffer_us, nullptr);
    buffer_us = std::min(buffer_us, 500000u);
    unsigned period_us = buffer_us / 4;
    rc = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr);
  } else {
    period = o.period;
    buffer = o.period * o.periods;
    rc = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    if (rc >= 0) rc = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
  }
  if (rc >= 0) rc = snd_pcm_hw_params(pcm, hw);
  if (rc < 0) die("period and buffer", rc);
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t never = 0;
  rc = snd_pcm_sw_params_current(pcm, sw);
  snd_pcm_sw_params_get_boundary(sw, &never);
  const snd_pcm_uframes_t avail_min = o.avail_min ? o.avail_min : period;
  if (rc >= 0) rc = snd_pcm_sw_params_set_avail_min(pcm, sw, avail_min);
  if (rc >= 0) rc = snd_pcm_sw_params_set_start_threshold(pcm, sw, o.aplay_setup ? buffer : never);
  if (rc >= 0) rc = snd_pcm_sw_params_set_stop_threshold(pcm, sw, o.aplay_setup ? buffer : never);
  if (rc >= 0) rc = snd_pcm_sw_params(pcm, sw);
  if (rc < 0) die("software parameters", rc);
}

// After a failed write: an underrun is counted and the stream prepared again.
void recover(snd_pcm_t* pcm, snd_pcm_sframes_t r, Counts& c) {
  if (r != -EPIPE && r != -ESTRPIPE) die("write", int(r));
  ++c.underruns;
  if (const int rc = snd_pcm_prepare(pcm); rc < 0) die("prepare after an underrun", rc);
}

void look(snd_pcm_t* pcm, const Options& o, Counts& c) {
  if (o.look == Options::Look::status) {
    snd_pcm_status_t* st;
    snd_pcm_status_alloca(&st);
    timed(c.look, [&] { return snd_pcm_status(pcm, st); });
    if (snd_pcm_status_get_state(st) == SND_PCM_STATE_XRUN) ++c.underruns;
  } else if (o.look == Options::Look::delay) {
    snd_pcm_sframes_t delay = 0;
    timed(c.look, [&] { return snd_pcm_delay(pcm, &delay); });
  }
}

// What aplay does: each period written blocks until it fits.
void play_blocking(snd_pcm_t* pcm, const Options& o, const Source& data,
                   snd_pcm_uframes_t period, Counts& c) {
  const snd_pcm_uframes_t total = data.total;
  bool started = o.aplay_setup;  // aplay's start threshold starts it
  for (snd_pcm_uframes_t done = 0; done < total;) {
    look(pcm, o, c);
    snd_pcm_uframes_t n = std::min(period, total - done);
    const char* from = data.at(done, n);
    const snd_pcm_sframes_t r = timed(c.write, [&] { return snd_pcm_writei(pcm, from, n); });
    if (r < 0) {
      recover(pcm, r, c);
      started = o.aplay_setup;
      continue;
    }
    done += snd_pcm_uframes_t(r);
    if (!started) {
      snd_pcm_start(pcm);
      started = true;
    }
  }
}

// The driver's pattern: a poll on the device's descriptors, and at each wake
// what the device says it is ready for, its room, a look, and a write.
void play_polled(snd_pcm_t* pcm, const Options& o, const Source& data,
                 snd_pcm_uframes_t period, Counts& c) {
  const snd_pcm_uframes_t total = data.total;
  const snd_pcm_uframes_t avail_min = o.avail_min ? o.avail_min : period;
  std::vector<pollfd> fds(size_t(std::max(0, snd_pcm_poll_descriptors_count(pcm))));
  snd_pcm_poll_descriptors(pcm, fds.data(), unsigned(fds.size()));
  bool started = false;
  int nap_ms = -1;
  for (snd_pcm_uframes_t done = 0; done < total;) {
    if (started) {
      const int n = timed(c.poll, [&] { return poll(fds.data(), fds.size(), nap_ms); });
      ++c.wakes;
      if (nap_ms >= 0) {
        snd_pcm_poll_descriptors(pcm, fds.data(), unsigned(fds.size()));
        nap_ms = -1;
      }
      unsigned short ev = 0;
      if (n > 0) {
        timed(c.revents, [&] {
          return snd_pcm_poll_descriptors_revents(pcm, fds.data(), unsigned(fds.size()), &ev);
        });
        if (!(ev & (POLLOUT | POLLERR))) {
          // A plugin whose descriptor stays readable below the wake
          // threshold would spin this loop: sleep until that much room
          // should be there, as the driver does.
          const snd_pcm_sframes_t room = timed(c.avail, [&] { return snd_pcm_avail_update(pcm); });
          if (room >= 0 && snd_pcm_uframes_t(room) < avail_min) {
            ++c.naps;
            nap_ms = int((avail_min - snd_pcm_uframes_t(room)) * 1000 / o.rate) + 1;
            for (pollfd& p : fds) p.events = 0;
            continue;
          }
        }
      }
    }
    look(pcm, o, c);
    const snd_pcm_sframes_t room = timed(c.avail, [&] { return snd_pcm_avail_update(pcm); });
    if (room < 0) {
      recover(pcm, room, c);
      started = false;
      continue;
    }
    snd_pcm_uframes_t n = std::min(snd_pcm_uframes_t(room), total - done);
    if (!o.write_all) n = std::min(n, period);
    if (n > 0) {
      const char* from = data.at(done, n);
      const snd_pcm_sframes_t r = timed(c.write, [&] { return snd_pcm_writei(pcm, from, n); });
      if (r == -EAGAIN) continue;
      if (r < 0) {
        recover(pcm, r, c);
        started = false;
        continue;
      }
      done += snd_pcm_uframes_t(r);
    }
    if (!started) {
      if (const int rc = snd_pcm_start(pcm); rc < 0) die("start", rc);
      started = true;
    }
  }
}

// Until what was written has played, asking the device every 50 ms, as a
// player that keeps its stream open until the end does: a sound server's
// plugin may take as long as its server's own time-out to drain a stream
// that was started by hand.
void wait_played(snd_pcm_t* pcm, unsigned rate) {
  for (;;) {
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING || snd_pcm_delay(pcm, &delay) < 0 || delay <= 0) return;
    const long ms = std::clamp(long(delay * 1000 / rate), 1L, 50L);
    poll(nullptr, 0, int(ms));
  }
}

bool parse(int argc, char** argv, Options& o) {
  enum { kPeriod = 256, kPeriods, kAplay, kAvailMin, kBlocking, kLook, kWriteAll };
  const option longs[] = {
      {"device", required_argument, nullptr, 'D'}, {"seconds", required_argument, nullptr, 's'},
      {"rate", required_argument, nullptr, 'r'},   {"period", required_argument, nullptr, kPeriod},
      {"periods", required_argument, nullptr, kPeriods},
      {"aplay-setup", no_argument, nullptr, kAplay},
      {"avail-min", required_argument, nullptr, kAvailMin},
      {"blocking", no_argument, nullptr, kBlocking}, {"look", required_argument, nullptr, kLook},
      {"write-all", no_argument, nullptr, kWriteAll}, {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int opt;
  while ((opt = getopt_long(argc, argv, "D:s:r:h", longs, nullptr)) != -1) {
    switch (opt) {
      case 'D': o.device = optarg; break;
      case 's': o.seconds = std::atof(optarg); break;
      case 'r': o.rate = unsigned(std::atoi(optarg)); break;
      case kPeriod: o.period = snd_pcm_uframes_t(std::atol(optarg)); break;
      case kPeriods: o.periods = unsigned(std::atoi(optarg)); break;
      case kAplay: o.aplay_setup = true; break;
      case kAvailMin: o.avail_min = snd_pcm_uframes_t(std::atol(optarg)); break;
      case kBlocking: o.blocking = true; break;
      case kWriteAll: o.write_all = true; break;
      case kLook:
        if (!std::strcmp(optarg, "status")) o.look = Options::Look::status;
        else if (!std::strcmp(optarg, "delay")) o.look = Options::Look::delay;
        else if (!std::strcmp(optarg, "none")) o.look = Options::Look::none;
        else return false;
        break;
      case 'h': std::fputs(kUsage, stdout); std::exit(0);
      default: return false;
    }
  }
  return optind == argc && o.seconds > 0 && o.rate > 0 && o.period > 0 && o.periods >= 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A second of noise, played round: making more would cost more than
  // playing it (aplay only reads its file).
  std::vector<uint64_t> noise(o.rate * kFrameBytes / sizeof(uint64_t));
  uint64_t x = 88172645463325252u;
  for (uint64_t& w : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    w = x;
  }
  const Source data{reinterpret_cast<const char*>(noise.data()), o.rate,
                    snd_pcm_uframes_t(o.seconds * o.rate)};

  const double cpu0 = process_cpu(), wall0 = wall_now();
  snd_pcm_t* pcm = nullptr;
  if (const int rc = snd_pcm_open(&pcm, o.device.c_str(), SND_PCM_STREAM_PLAYBACK,
                                  o.blocking ? 0 : SND_PCM_NONBLOCK);
      rc < 0) {
    die(o.device.c_str(), rc);
  }
  snd_pcm_uframes_t period = 0, buffer = 0;
  configure(pcm, o, period, buffer);
  if (const int rc = snd_pcm_prepare(pcm); rc < 0) die("prepare", rc);
  Counts c;
  if (o.blocking) {
    play_blocking(pcm, o, data, period, c);
  } else {
    play_polled(pcm, o, data, period, c);
  }
  wait_played(pcm, o.rate);
  const double drain_from = wall_now();
  timed(c.drain, [&] { return snd_pcm_drain(pcm); });
  const double drain_wall = wall_now() - drain_from;
  snd_pcm_close(pcm);
  const double cpu = process_cpu() - cpu0, wall = wall_now() - wall0;

  std::fprintf(stderr, "period %lu, buffer %lu frames\n", period, buffer);
  std::printf("cpu_s=%.6f wall_s=%.3f drain_wall_s=%.3f wakes=%ld naps=%ld underruns=%ld", cpu, wall,
              drain_wall, c.wakes, c.naps, c.underruns);
  for (const CallCost* k : {&c.poll, &c.revents, &c.avail, &c.look, &c.write, &c.drain}) {
    if (k->calls) std::printf(" %s=%ld/%.6f", k->name, k->calls, k->seconds);
  }
  std::printf("\n");
  return 0;
}
