#!/usr/bin/env bash
# What playing in real time costs: CPU of velgor-play plus velgor-driver per
# second of audio, beside aplay on the same sound server in the same run.
#   bench/realtime/run.sh [BUILD_DIR] [RUNS]      (default: build, 3 runs)
# Starts its own headless PulseAudio with a null sink in a private runtime
# directory (needs pulseaudio, pactl, aplay and alsa-lib's pulse plugin).
# Each run plays WAV files of 44.1 kHz stereo, 1 s and 6 s long, through:
#   emulated  velgor-driver's built-in card on its real clock
#   pulse     velgor-driver --card alsa:pulse (only when the driver has it)
#   aplay     aplay -D pulse
# The players' CPU is their own rusage (bash `times`); the driver's and the
# sound server's, both long-running, are scheduler statistics over the run.
# Figures are % of one core per second of audio: over the whole 6 s play
# (start-up included), and per second beyond the first (the 6 s play less
# the 1 s play, over 5 s: what playing on costs). The sound server's CPU is
# shown beside each; it is counted on neither side.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
bin=$(cd "$build/bin" && pwd)
short=1 long=6
rate=44100

tmp=$(mktemp -d /tmp/realtime-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/run" "$tmp/home"
export XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home VELGOR_DEVICE=$tmp/ALSA32\$
unset PULSE_SERVER PULSE_RUNTIME_PATH

pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr \
  -L module-native-protocol-unix \
  -L "module-null-sink sink_name=bench rate=$rate channels=2" >"$tmp/pulse.log" 2>&1 &
pulse=$!; pids+=("$pulse")
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "the sound server did not start:" >&2; cat "$tmp/pulse.log" >&2; exit 1; }

# The files: a WAV header, then noise (what it sounds like costs nothing here).
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
make_wav() {  # SECONDS FILE
  local data=$((rate * 4 * $1))
  {
    printf "RIFF$(le32 $((data + 36)))WAVEfmt $(le32 16)$(le16 1)$(le16 2)"
    printf "$(le32 $rate)$(le32 $((rate * 4)))$(le16 4)$(le16 16)data$(le32 $data)"
    head -c "$data" /dev/urandom
  } >"$2"
}
make_wav $short "$tmp/$short.wav"
make_wav $long "$tmp/$long.wav"

# Seconds on a CPU, all threads of a process.
cpu_s() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.6f", s / 1e9 }'; }
# Children's user and system seconds as bash's `times` prints them (into a
# file: in a pipe it would run in a fork of its own, which has no children).
child_seconds() {
  times >"$tmp/times"
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.6f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$tmp/times"
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }

start_driver() {  # ARGS... -> $driver
  "$bin/velgor-driver" --socket "$VELGOR_DEVICE" "$@" >"$tmp/driver.log" 2>&1 &
  driver=$!; pids+=("$driver")
  for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && return; sleep 0.05; done
  echo "velgor-driver did not start:" >&2; cat "$tmp/driver.log" >&2; exit 1
}
stop_driver() { kill "$driver"; wait "$driver" 2>/dev/null || true; }

# One play of SECONDS: "player driver server", CPU seconds. The driver's
# share is 0 for aplay, which has none.
play() {  # velgor|aplay SECONDS
  local d0=0 d1=0 s0 s1 player
  [ "$1" = velgor ] && d0=$(cpu_s "$driver")
  s0=$(cpu_s "$pulse")
  if [ "$1" = velgor ]; then
    player=$( ("$bin/velgor-play" -q "$tmp/$2.wav" >&2 || exit 1; child_seconds) )
    d1=$(cpu_s "$driver")
  else
    player=$( (aplay -q -D pulse "$tmp/$2.wav" || exit 1; child_seconds) )
  fi
  s1=$(cpu_s "$pulse")
  if [ -z "$player" ]; then
    echo "$1 failed to play $2 s; the driver said:" >&2; cat "$tmp/driver.log" >&2; exit 1
  fi
  echo "$player $(minus "$d1" "$d0") $(minus "$s1" "$s0")"
}

# A driver without ALSA cards refuses the option at once.
has_alsa_cards=0
"$bin/velgor-driver" --socket "$tmp/probe" --card alsa:pulse >"$tmp/probe.log" 2>&1 &
probe=$!
sleep 1
if kill "$probe" 2>/dev/null; then
  has_alsa_cards=1
  wait "$probe" 2>/dev/null || true
else
  echo "this velgor-driver has no ALSA cards: the emulated clock only" >&2
fi

results=$tmp/results
: >"$results"
for run in $(seq "$runs"); do
  # Interleaved, so that the machine's load falls on every side alike.
  for seconds in $short $long; do
    start_driver
    line=$(play velgor "$seconds")
    echo "emulated $run $seconds $line" >>"$results"
    stop_driver
    if [ $has_alsa_cards = 1 ]; then
      start_driver --card alsa:pulse
      line=$(play velgor "$seconds")
      echo "pulse $run $seconds $line" >>"$results"
      stop_driver
    fi
    line=$(play aplay "$seconds")
    echo "aplay $run $seconds $line" >>"$results"
  done
  echo "run $run of $runs done" >&2
done

[ -n "${BENCH_TRACE:-}" ] && cat "$results" >&2
echo "CPU per second of real-time playback, % of one core; ranges over $runs runs (44.1 kHz stereo)"
awk -v short=$short -v long=$long '
  # path run seconds player driver server
  { p[$1, $2, $3] = $4; d[$1, $2, $3] = $5; s[$1, $2, $3] = $6; if ($2 > runs) runs = $2; seen[$1] = 1 }
  function add(key, v) {
    if (!(key in lo) || v < lo[key]) lo[key] = v
    if (!(key in hi) || v > hi[key]) hi[key] = v
  }
  function range(key, suffix) { return sprintf("%.2f%s to %.2f%s", lo[key], suffix, hi[key], suffix) }
  END {
    split("emulated pulse aplay", order, " ")
    for (k = 1; k <= 3; ++k) {
      path = order[k]
      if (!seen[path]) continue
      for (r = 1; r <= runs; ++r) {
        whole = p[path, r, long] + d[path, r, long]
        on = whole - p[path, r, short] - d[path, r, short]
        peer_whole = p["aplay", r, long]
        add(path "p", 100 * p[path, r, long] / long)
        add(path "d", 100 * d[path, r, long] / long)
        add(path "w", 100 * whole / long)
        add(path "wx", peer_whole > 0 ? whole / peer_whole : 0)
        add(path "o", 100 * on / (long - short))
        ons[path, r] = on
        add(path "s", 100 * s[path, r, long] / long)
      }
      # A difference of two plays is noisy: compare its medians.
      for (r = 1; r <= runs; ++r) sorted[r] = ons[path, r]
      for (i = 2; i <= runs; ++i) for (j = i; j > 1 && sorted[j] < sorted[j - 1]; --j) {
        t = sorted[j]; sorted[j] = sorted[j - 1]; sorted[j - 1] = t
      }
      median[path] = runs % 2 ? sorted[(runs + 1) / 2] : (sorted[runs / 2] + sorted[runs / 2 + 1]) / 2
    }
    fmt = "%-9s %-15s %-15s %-15s %-15s %-15s %-17s %s\n"
    printf fmt, "path", "player", "driver", "both, " long " s play", "x aplay", "per second on", "x aplay (median)", "sound server"
    for (k = 1; k <= 3; ++k) {
      path = order[k]
      if (!seen[path]) continue
      peer = path == "aplay"
      on_x = "-"
      if (median["aplay"] > 0) on_x = sprintf("%.2fx", median[path] / median["aplay"])
      printf fmt, path, range(path "p", ""), peer ? "-" : range(path "d", ""), range(path "w", ""),
             peer ? "1" : range(path "wx", "x"), range(path "o", ""), peer ? "1" : on_x,
             range(path "s", "")
    }
  }' "$results"
echo "goal: player+driver within 1.5x aplay, and at most 2 % of a core on the emulated clock"
