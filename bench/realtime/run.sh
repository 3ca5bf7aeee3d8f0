#!/usr/bin/env bash
# What playing in real time costs: CPU of velgor-play plus velgor-driver per
# second of audio, beside aplay on the same sound server in the same run.
#   bench/realtime/run.sh [BUILD_DIR] [RUNS]      (default: build, 3 runs)
# Starts its own headless sound servers, each with a null sink at 44.1 kHz,
# in a private runtime directory: PulseAudio (needs pulseaudio, pactl, aplay
# and alsa-lib's pulse plugin) and PipeWire with WirePlumber on a session
# bus of its own (needs pipewire, wireplumber, dbus-daemon, and PipeWire's
# ALSA plugins, which scripts/pipewire-alsa.sh provides; without them the
# PipeWire rows are left out, saying why).
# Each run plays WAV files of 44.1 kHz stereo, 1 s and 6 s long, through:
#   emulated        velgor-driver's built-in card on its real clock
#   pulse           velgor-driver --card alsa:pulse (when the driver has ALSA cards)
#   aplay-pulse     aplay -D pulse
#   pipewire        velgor-driver --card alsa:pipewire (likewise)
#   aplay-pipewire  aplay -D pipewire
# A path through a server is compared with aplay on that server; the
# emulated card with aplay -D pulse.
# The players' CPU is their own rusage (bash `times`); the driver's and the
# sound server's are scheduler statistics over the play, the driver's with
# its threads that end before the play does (a plugin's thread per stream).
# Figures are % of one core per second of audio: over the whole 6 s play
# (start-up included), and per second beyond the first (the 6 s play less
# the 1 s play, over 5 s: what playing on costs); each ratio to aplay is
# also given as the median over the runs, each run against its own aplay
# (one run's aplay alone moves by a third). The sound server's CPU
# (for PipeWire the daemon's and WirePlumber's) is shown beside each; it is
# counted on neither side.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
bin=$build/bin
short=1 long=6
rate=44100

# shellcheck source=bench/realtime/common.sh
. "$root/bench/realtime/common.sh"

make_wav $short "$tmp/$short.wav"
make_wav $long "$tmp/$long.wav"


start_driver() {  # ARGS... -> $driver
  "$bin/velgor-driver" --socket "$VELGOR_DEVICE" "$@" >"$tmp/driver.log" 2>&1 &
  driver=$!
  for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && return; sleep 0.05; done
  echo "velgor-driver did not start:" >&2; cat "$tmp/driver.log" >&2; exit 1
}
stop_driver() { kill "$driver"; wait "$driver" 2>/dev/null || true; }

# One play of SECONDS with the sound server SERVER beside it: "player
# driver server", CPU seconds. The driver's share is 0 for aplay, which has
# none; aplay plays on SERVER.
play() {  # velgor|aplay SECONDS SERVER
  local d=0 s0 s1 player
  [ "$1" = velgor ] && track_start "$driver"
  # shellcheck disable=SC2086  # a list of pids
  s0=$(cpu_s ${server_pids[$3]})
  if [ "$1" = velgor ]; then
    player=$( ("$bin/velgor-play" -q "$tmp/$2.wav" >&2 || exit 1; child_seconds) )
    track_stop
    d=$tracked
  else
    player=$( (aplay -q -D "$3" "$tmp/$2.wav" || exit 1; child_seconds) )
  fi
  # shellcheck disable=SC2086
  s1=$(cpu_s ${server_pids[$3]})
  if [ -z "$player" ]; then
    echo "$1 failed to play $2 s on $3; the driver said:" >&2; cat "$tmp/driver.log" >&2; exit 1
  fi
  echo "$player $d $(minus "$s1" "$s0")"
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
    line=$(play velgor "$seconds" pulse)
    echo "emulated $run $seconds $line" >>"$results"
    stop_driver
    for server in "${servers[@]}"; do
      if [ $has_alsa_cards = 1 ]; then
        start_driver --card "alsa:$server"
        line=$(play velgor "$seconds" "$server")
        echo "$server $run $seconds $line" >>"$results"
        stop_driver
      fi
      line=$(play aplay "$seconds" "$server")
      echo "aplay-$server $run $seconds $line" >>"$results"
    done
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
  function median_of(v, n,   i, j, t) {
    for (i = 2; i <= n; ++i) for (j = i; j > 1 && v[j] < v[j - 1]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function peer_of(path) { return path ~ /^aplay-/ ? path : path == "emulated" ? "aplay-pulse" : "aplay-" path }
  END {
    n = split("emulated pulse aplay-pulse pipewire aplay-pipewire", order, " ")
    for (k = 1; k <= n; ++k) {
      path = order[k]
      if (!seen[path]) continue
      peer = peer_of(path)
      for (r = 1; r <= runs; ++r) {
        whole = p[path, r, long] + d[path, r, long]
        on = whole - p[path, r, short] - d[path, r, short]
        peer_whole = p[peer, r, long]
        add(path "p", 100 * p[path, r, long] / long)
        add(path "d", 100 * d[path, r, long] / long)
        add(path "w", 100 * whole / long)
        add(path "wx", peer_whole > 0 ? whole / peer_whole : 0)
        ratios[path, r] = peer_whole > 0 ? whole / peer_whole : 0
        add(path "o", 100 * on / (long - short))
        ons[path, r] = on
        add(path "s", 100 * s[path, r, long] / long)
      }
      # A difference of two plays is noisy: compare its medians.
      for (r = 1; r <= runs; ++r) values[r] = ons[path, r]
      median[path] = median_of(values, runs)
      for (r = 1; r <= runs; ++r) values[r] = ratios[path, r]
      whole_x[path] = median_of(values, runs)
    }
    fmt = "%-15s %-15s %-15s %-15s %-15s %-9s %-15s %-17s %s\n"
    printf fmt, "path", "player", "driver", "both, " long " s play", "x aplay", "(median)", "per second on", "x aplay (median)", "sound server"
    for (k = 1; k <= n; ++k) {
      path = order[k]
      if (!seen[path]) continue
      is_peer = path ~ /^aplay-/
      peer = peer_of(path)
      on_x = "-"
      if (median[peer] > 0) on_x = sprintf("%.2fx", median[path] / median[peer])
      printf fmt, path, range(path "p", ""), is_peer ? "-" : range(path "d", ""), range(path "w", ""),
             is_peer ? "1" : range(path "wx", "x"), is_peer ? "1" : sprintf("%.2fx", whole_x[path]),
             range(path "o", ""), is_peer ? "1" : on_x, range(path "s", "")
    }
  }' "$results"
echo "goal: player+driver within 1.5x aplay on the same server, and at most 2 % of a core on the emulated clock"
