/* A minimal player: a sine tone on card 0 through the VELGOR library.
 *   velgor-tone [SECONDS [HZ]]        (default 1 second of 440 Hz)
 * Build: cc velgor-tone.c $(pkg-config --cflags --libs velgor) -lm */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <velgor.h>

enum { RATE = 48000, CHANNELS = 2, FRAMES = 1024 };

/* Writes all `bytes`: a short write means the device buffer is full, so wait
 * for room and write the rest; an underrun is recovered by a prepare. */
static int write_all(velgor_pcm *pcm, const int16_t *data, int32_t bytes) {
  const char *p = (const char *)data;
  while (bytes > 0) {
    const int32_t r = velgor_pcm_write(pcm, p, bytes);
    if (r > 0) {
      p += r;
      bytes -= r;
      if (velgor_pcm_state(pcm) == SND_PCM_STATE_PREPARED) velgor_pcm_start(pcm);
    } else if (r == 0 || r == VELGOR_EAGAIN) {
      velgor_pcm_wait(pcm, 1000);
    } else if (r == VELGOR_EPIPE) {
      if (velgor_pcm_prepare(pcm) < 0) return r;
    } else {
      return r;
    }
  }
  return 0;
}

/* Until what was written has been played (at most 10 s). */
static void drain(velgor_pcm *pcm) {
  const struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; i < 1000; ++i) {
    snd_pcm_status st;
    if (velgor_pcm_status(pcm, &st) != 0 || st.state != SND_PCM_STATE_RUNNING || st.delay <= 0)
      return;
    nanosleep(&step, NULL);
  }
}

int main(int argc, char **argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  const double hz = argc > 2 ? atof(argv[2]) : 440.0;
  if (argc > 3 || seconds <= 0 || seconds > 600 || hz <= 0 || hz >= RATE / 2) {
    fprintf(stderr, "usage: velgor-tone [SECONDS (0-600) [HZ (below %d)]]\n", RATE / 2);
    return 2;
  }

  const char *reason = NULL;
  if (velgor_startup_result(&reason) != 0) {
    fprintf(stderr, "velgor-tone: the library did not start: %s\n", reason);
    return 1;
  }

  velgor_pcm *pcm = NULL;
  int32_t r = velgor_pcm_open(0, SND_PCM_STREAM_PLAYBACK, 0, 0, RATE, CHANNELS,
                              SND_PCM_FORMAT_S16_LE, &pcm);
  if (r == 0) r = velgor_pcm_prepare(pcm);
  if (r != 0) {
    fprintf(stderr, "velgor-tone: cannot open a playback stream on card 0 (%d)\n", (int)r);
    if (pcm) velgor_pcm_close(pcm);
    return 1;
  }

  static int16_t block[FRAMES * CHANNELS];
  const long total = (long)(seconds * RATE);
  for (long done = 0; done < total && r == 0;) {
    const int n = total - done < FRAMES ? (int)(total - done) : FRAMES;
    for (int i = 0; i < n; ++i) {
      const double t = (double)(done + i) / RATE;
      block[CHANNELS * i] = block[CHANNELS * i + 1] =
          (int16_t)(8000.0 * sin(2.0 * 3.14159265358979 * hz * t));
    }
    r = write_all(pcm, block, n * CHANNELS * (int32_t)sizeof(int16_t));
    done += n;
  }
  if (r == 0) drain(pcm);
  velgor_pcm_close(pcm);
  if (r != 0) {
    fprintf(stderr, "velgor-tone: writing failed (%d)\n", (int)r);
    return 1;
  }
  printf("velgor-tone: played %.2f s of %.0f Hz\n", seconds, hz);
  return 0;
}
