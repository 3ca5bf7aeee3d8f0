/* A minimal mixer watcher: prints a control of card 0 each time it changes.
 *   velgor-watch [CONTROL [CHANGES]]   (default "Master Playback Volume",
 *                                       until interrupted)
 * Build: cc velgor-watch.c $(pkg-config --cflags --libs velgor) */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <velgor.h>

enum { MAX_VALUES = 8 };

/* The control's values as "v0,v1,...". false when they cannot be read. */
static int read_values(int32_t id, int32_t count, char *text, size_t size) {
  size_t used = 0;
  text[0] = '\0';
  for (int32_t i = 0; i < count && i < MAX_VALUES; ++i) {
    const int32_t v = velgor_mixer_get_value(0, id, i);
    if (v == ERR_BAD_VALUE || v == ERR_CONTROL_UNREADABLE) return 0;
    used += (size_t)snprintf(text + used, size - used, "%s%d", i ? "," : "", (int)v);
    if (used >= size) return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : "Master Playback Volume";
  const long changes = argc > 2 ? atol(argv[2]) : -1;
  if (argc > 3 || (argc > 2 && changes <= 0)) {
    fprintf(stderr, "usage: velgor-watch [CONTROL [CHANGES (1 or more)]]\n");
    return 2;
  }

  const char *reason = NULL;
  if (velgor_startup_result(&reason) != 0) {
    fprintf(stderr, "velgor-watch: the library did not start: %s\n", reason);
    return 1;
  }
  const int32_t id = velgor_get_id_by_name(0, name, 0);
  int32_t count = 0;
  if (id <= 0 || velgor_mixer_get_count_of_values(0, id, &count) != 0 || count < 1) {
    fprintf(stderr, "velgor-watch: card 0 has no control \"%s\"\n", name);
    return 1;
  }

  char now[128], seen[128];
  if (!read_values(id, count, seen, sizeof seen)) {
    fprintf(stderr, "velgor-watch: cannot read \"%s\"\n", name);
    return 1;
  }
  printf("%s: %s\n", name, seen);
  fflush(stdout);
  /* A wait ends on any change of the card; print only changes of ours. A
   * change made between the first read and the first wait ends no wait, so
   * a wait that times out reads the values too. */
  for (long n = 0; changes < 0 || n < changes;) {
    const int32_t r = velgor_mixer_wait(0, 1000);
    if ((r < 0 && r != VELGOR_ETIMEDOUT) || !read_values(id, count, now, sizeof now)) {
      fprintf(stderr, "velgor-watch: the driver went away (%d)\n", (int)r);
      return 1;
    }
    if (strcmp(now, seen) != 0) {
      printf("%s: %s\n", name, now);
      fflush(stdout);
      strcpy(seen, now);
      ++n;
    }
  }
  return 0;
}
