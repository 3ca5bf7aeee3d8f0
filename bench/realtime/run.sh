#!/usr/bin/env bash
# What playing in real time costs: CPU of velgor-play plus velgor-driver per
# second of audio, beside aplay on the same sound server in the same run.
#   bench/realtime/run.sh [BUILD_DIR] [RUNS]      (default: build, 3 runs)
# Starts its own headless PulseAudio with a null sink in a private runtime
# directory (needs pulseaudio, pactl, aplay and alsa-lib's pulse plugin).
# Each run plays the same 5 s WAV of 44.1 kHz stereo through:
#   emulated  velgor-driver's built-in card on its real clock
#   pulse     velgor-driver --card alsa:pulse (only when the driver has it)
#   aplay     aplay -D pulse
# The players' CPU is their own rusage (bash `times`); the driver's and the
# sound server's, both long-running, are scheduler statistics over the run.
# Figures are % of one core per second of audio; the sound server's CPU is
# shown beside each, it is not counted in either side.
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
runs=${2:-3}
bin=$(cd "$build/bin" && pwd)
seconds=5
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

# The file: a WAV header, then noise (what it sounds like costs nothing here).
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
le16() { printf '\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)); }
data=$((rate * 4 * seconds))
{
  printf "RIFF$(le32 $((data + 36)))WAVEfmt $(le32 16)$(le16 1)$(le16 2)"
  printf "$(le32 $rate)$(le32 $((rate * 4)))$(le16 4)$(le16 16)data$(le32 $data)"
  head -c "$data" /dev/urandom
} >"$tmp/play.wav"

# Nanoseconds on a CPU, all threads of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }
# Children's user and system seconds as bash's `times` prints them (into a
# file: in a pipe it would run in a fork of its own, which has no children).
child_seconds() {
  times >"$tmp/times"
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.6f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$tmp/times"
}
percent() { awk -v s="$1" -v t="$seconds" 'BEGIN { printf "%.3f", 100 * s / t }'; }

start_driver() {  # ARGS... -> $driver
  "$bin/velgor-driver" --socket "$VELGOR_DEVICE" "$@" >"$tmp/driver.log" 2>&1 &
  driver=$!; pids+=("$driver")
  for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && return; sleep 0.05; done
  echo "velgor-driver did not start:" >&2; cat "$tmp/driver.log" >&2; exit 1
}
stop_driver() { kill "$driver"; wait "$driver" 2>/dev/null || true; }

# One play: "player% driver% server%".
play_velgor() {
  local d0 p0 d1 p1 player
  d0=$(cpu_ns "$driver"); p0=$(cpu_ns "$pulse")
  player=$( ("$bin/velgor-play" -q "$tmp/play.wav" >/dev/null || exit 1; child_seconds) )
  d1=$(cpu_ns "$driver"); p1=$(cpu_ns "$pulse")
  echo "$(percent "$player") $(percent "$(awk -v n=$((d1 - d0)) 'BEGIN { print n / 1e9 }')")" \
       "$(percent "$(awk -v n=$((p1 - p0)) 'BEGIN { print n / 1e9 }')")"
}
play_aplay() {
  local p0 p1 player
  p0=$(cpu_ns "$pulse")
  player=$( (aplay -q -D pulse "$tmp/play.wav" || exit 1; child_seconds) )
  p1=$(cpu_ns "$pulse")
  echo "$(percent "$player") 0 $(percent "$(awk -v n=$((p1 - p0)) 'BEGIN { print n / 1e9 }')")"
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
  start_driver
  echo "emulated $(play_velgor)" >>"$results"
  stop_driver
  if [ $has_alsa_cards = 1 ]; then
    start_driver --card alsa:pulse
    echo "pulse $(play_velgor)" >>"$results"
    stop_driver
  fi
  echo "aplay $(play_aplay)" >>"$results"
  echo "run $run of $runs done" >&2
done

[ -n "${BENCH_TRACE:-}" ] && cat "$results" >&2
echo "CPU per second of real-time playback, % of one core ($runs runs of $seconds s, 44.1 kHz stereo)"
printf '%-10s %-17s %-17s %-17s %-17s %s\n' path player driver "player+driver" "x aplay" "sound server"
awk '
  { p[$1, ++n[$1]] = $2; d[$1, n[$1]] = $3; s[$1, n[$1]] = $4 }
  function range(lo, hi) { return sprintf("%.2f to %.2f", lo, hi) }
  END {
    for (i = 1; i <= n["aplay"]; ++i) a[i] = p["aplay", i]
    split("emulated pulse aplay", order, " ")
    for (k = 1; k <= 3; ++k) {
      path = order[k]
      if (!n[path]) continue
      plo = dlo = tlo = rlo = slo = 1e9; phi = dhi = thi = rhi = shi = -1
      for (i = 1; i <= n[path]; ++i) {
        pv = p[path, i]; dv = d[path, i]; tv = pv + dv; sv = s[path, i]
        rv = a[i] > 0 ? tv / a[i] : 0   # against aplay of the same run
        if (pv < plo) plo = pv; if (pv > phi) phi = pv
        if (dv < dlo) dlo = dv; if (dv > dhi) dhi = dv
        if (tv < tlo) tlo = tv; if (tv > thi) thi = tv
        if (rv < rlo) rlo = rv; if (rv > rhi) rhi = rv
        if (sv < slo) slo = sv; if (sv > shi) shi = sv
      }
      printf "%-10s %-17s %-17s %-17s %-17s %s\n", path, range(plo, phi),
             path == "aplay" ? "-" : range(dlo, dhi), range(tlo, thi),
             path == "aplay" ? "1" : sprintf("%.2fx to %.2fx", rlo, rhi), range(slo, shi)
    }
  }' "$results"
echo "goal: player+driver within 1.5x aplay, and at most 2 % of a core on the emulated clock"
