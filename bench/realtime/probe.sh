#!/usr/bin/env bash
# What a device's setup and call pattern cost inside a sound server's ALSA
# plugin, with none of the driver's threads: device_probe plays 44.1 kHz
# stereo noise in the driver's host pattern and in variants, beside aplay on
# the same server in the same run.
#   bench/realtime/probe.sh [BUILD_DIR] [RUNS] [VARIANT...]   (default: build, 3, all)
# Servers as run.sh starts them (common.sh). Each run plays 1 s and 6 s of
# every variant and of aplay, interleaved. CPU is the player's own (its
# plugin's threads included); "per second on" is the 6 s play less the
# 1 s play, over 5 s, compared with aplay's by medians. The probe's own
# account of the 6 s play follows: wakes and naps, and the CPU its thread
# spent inside each kind of call, per second of audio.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
shift $(($# < 2 ? $# : 2))
probe=$build/bin/device_probe
[ -x "$probe" ] || { echo "no $probe: build the benchmarks first (scripts/build.sh normal)" >&2; exit 1; }
short=1 long=6
rate=44100

# name: device_probe's options beyond --device, --seconds and --rate
declare -A variant=(
  [driver]=""
  [no-status]="--look none"
  [delay]="--look delay"
  [write-all]="--write-all"
  [wake-2-periods]="--avail-min 8820"
  [period-50ms]="--period 2205 --periods 6"
  [period-200ms]="--period 8820 --periods 3"
  [blocking]="--blocking"
  [blocking-no-status]="--blocking --look none"
  [aplay-setup]="--aplay-setup"
  [aplay-setup-no-status]="--aplay-setup --look none"
  [as-aplay]="--aplay-setup --blocking --look none"
)
order=(driver no-status delay write-all wake-2-periods period-50ms period-200ms blocking
  blocking-no-status aplay-setup aplay-setup-no-status as-aplay)
[ $# -gt 0 ] && order=("$@")
for v in "${order[@]}"; do [ -n "${variant[$v]+set}" ] || { echo "no variant '$v'; they are: ${!variant[*]}" >&2; exit 2; }; done

# shellcheck source=bench/realtime/common.sh
. "$root/bench/realtime/common.sh"
make_wav $short "$tmp/$short.wav"
make_wav $long "$tmp/$long.wav"

# CPU seconds of COMMAND..., its threads included, with its output in OUT:
# perf's task clock where perf counts (to the microsecond: a 1 s play costs
# aplay 15 ms), else the rusage bash's `times` shows (to the millisecond).
if perf stat -x, -e task-clock -o "$tmp/perf-probe" true 2>/dev/null; then
  cpu_of() {  # OUT COMMAND...
    local out=$1; shift
    perf stat -x, -e task-clock -o "$tmp/task-clock" "$@" >"$out" || return 1
    awk -F, '$3 ~ /task-clock/ { printf "%.6f", $1 / 1000 }' "$tmp/task-clock"
  }
else
  cpu_of() { local out=$1; shift; ("$@" >"$out" || exit 1; child_seconds); }
fi

# One play: "player_cpu server_cpu [probe's account]".
play() {  # aplay|VARIANT SECONDS SERVER
  local s0 s1 out
  # shellcheck disable=SC2086  # lists
  s0=$(cpu_s ${server_pids[$3]})
  if [ "$1" = aplay ]; then
    out=$(cpu_of /dev/null aplay -q -D "$3" "$tmp/$2.wav")
  else
    # shellcheck disable=SC2086
    out=$(cpu_of "$tmp/account" "$probe" -D "$3" -s "$2" -r $rate ${variant[$1]} 2>"$tmp/probe.log") &&
      out="$out $(cat "$tmp/account")"
  fi
  [ -n "$out" ] || { echo "$1 failed on $3:" >&2; cat "$tmp/probe.log" >&2; exit 1; }
  # shellcheck disable=SC2086
  s1=$(cpu_s ${server_pids[$3]})
  set -- $out
  echo "$1 $(minus "$s1" "$s0") ${*:2}"
}

results=$tmp/results
: >"$results"
for run in $(seq "$runs"); do
  for seconds in $short $long; do
    for server in "${servers[@]}"; do
      for what in aplay "${order[@]}"; do
        echo "$server $what $run $seconds $(play "$what" "$seconds" "$server")" >>"$results"
      done
    done
  done
  echo "run $run of $runs done" >&2
done

[ -n "${BENCH_TRACE:-}" ] && cat "$results" >&2
echo "CPU of playing on a sound server's ALSA plugin, % of one core per second of audio; ranges over $runs runs"
awk -v short=$short -v long=$long -v runs="$runs" '
  # server what run seconds player server_cpu [key=value...]
  {
    k = $1 SUBSEP $2
    if (!(k in seen)) { seen[k] = 1; keys[++n] = k }
    p[k, $3, $4] = $5; s[k, $3, $4] = $6
    if ($4 == long) for (i = 7; i <= NF; ++i) {
      split($i, kv, "="); name = kv[1]
      if (name == "cpu_s" || name == "wall_s") continue
      if (!((k, name) in known)) { known[k, name] = 1; names[k] = names[k] " " name }
      split(kv[2], cv, "/")
      # calls/seconds, or a plain count
      acc_calls[k, name] += cv[1]; acc_s[k, name] += (2 in cv) ? cv[2] : 0
    }
  }
  function median(vals, m,   i, j, t) {
    for (i = 2; i <= m; ++i) for (j = i; j > 1 && vals[j] < vals[j - 1]; --j) { t = vals[j]; vals[j] = vals[j - 1]; vals[j - 1] = t }
    return m % 2 ? vals[(m + 1) / 2] : (vals[m / 2] + vals[m / 2 + 1]) / 2
  }
  function lohi(arr, m,   i, lo, hi) {
    lo = hi = arr[1]
    for (i = 2; i <= m; ++i) { if (arr[i] < lo) lo = arr[i]; if (arr[i] > hi) hi = arr[i] }
    return sprintf("%.2f to %.2f", lo, hi)
  }
  END {
    fmt = "%-9s %-22s %-14s %-14s %-14s %-9s %-14s %s\n"
    printf fmt, "server", "pattern", "6 s play", "x aplay", "per second on", "x aplay", "server", "account of the 6 s play, per second of audio"
    for (i = 1; i <= n; ++i) {
      k = keys[i]; split(k, kw, SUBSEP); srv = kw[1]; what = kw[2]; peer = srv SUBSEP "aplay"
      delete w; delete x; delete o; delete po; delete sv
      for (r = 1; r <= runs; ++r) {
        w[r] = 100 * p[k, r, long] / long
        x[r] = p[peer, r, long] > 0 ? p[k, r, long] / p[peer, r, long] : 0
        o[r] = 100 * (p[k, r, long] - p[k, r, short]) / (long - short)
        po[r] = 100 * (p[peer, r, long] - p[peer, r, short]) / (long - short)
        sv[r] = 100 * s[k, r, long] / long
      }
      on_x = what == "aplay" ? "1" : sprintf("%.2fx", median(o, runs) / median(po, runs))
      account = ""
      m = split(names[k], nm, " ")
      for (j = 1; j <= m; ++j) {
        c = acc_calls[k, nm[j]] / runs / long; t = acc_s[k, nm[j]] / runs / long
        account = account sprintf(" %s %.1f", nm[j], c) (t > 0 ? sprintf(" (%.3f%%)", 100 * t) : "")
      }
      printf fmt, srv, what, lohi(w, runs), what == "aplay" ? "1" : lohi(x, runs), lohi(o, runs), on_x, lohi(sv, runs), account
    }
  }' "$results"
echo "account: calls a second, and in brackets the % of a core the probe's thread spent inside them (cpu_s is the whole process)"
