#!/usr/bin/env bash
# Where velgor-driver's CPU goes while velgor-play plays through a sound
# server, by thread and by cause, beside aplay on the same server.
#   bench/realtime/threads.sh [BUILD_DIR] [RUNS]      (default: build, 3)
# Servers as run.sh starts them (common.sh). For each server, one driver
# (--card alsa:SERVER) plays a 6 s WAV of 44.1 kHz stereo:
#  - once under perf (cpu-clock, DWARF call stacks), which names each
#    thread by what its stacks run (main loop, card thread, stream worker;
#    "plugin:NAME" for a thread of the plugin's own, "other" for the rest)
#    and splits its samples by cause: inside alsa-lib or the server's client
#    library, in the kernel, or our own code;
#  - RUNS times more without perf, each thread's CPU read from its scheduler
#    statistics (common.sh's tracker), against aplay's rusage; a thread
#    started after the perf play is "new:NAME" (the plugin's threads of
#    each new stream);
#  - once each under `strace -f -c` for system calls a second of the driver,
#    the player, aplay and device_probe in the driver's pattern.
# Needs perf and strace; without perf the threads are named by their comm
# only. Figures are ms of CPU per second of audio, medians over RUNS.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-3}
bin=$build/bin
seconds=6
rate=44100
command -v strace >/dev/null || { echo "threads.sh needs strace" >&2; exit 1; }
has_perf=0
perf stat -e cpu-clock true >/dev/null 2>&1 && has_perf=1

# shellcheck source=bench/realtime/common.sh
. "$root/bench/realtime/common.sh"
make_wav $seconds "$tmp/play.wav"
[ $has_perf = 1 ] || echo "perf cannot sample here (perf_event_paranoid is $(cat /proc/sys/kernel/perf_event_paranoid)): threads are named by comm only" >&2

start_driver() {  # SERVER -> $driver
  "$bin/velgor-driver" --socket "$VELGOR_DEVICE" --card "alsa:$1" >"$tmp/driver.log" 2>&1 &
  driver=$!
  for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && return; sleep 0.05; done
  echo "velgor-driver did not start:" >&2; cat "$tmp/driver.log" >&2; exit 1
}
play() { "$bin/velgor-play" -q "$tmp/play.wav" || { echo "velgor-play failed; the driver said:" >&2; cat "$tmp/driver.log" >&2; exit 1; }; }

# A role for each thread of the perf play ("tid role" lines in $tmp/roles)
# and "role cause ms" lines in $tmp/causes.
profile() {
  local perf_pid
  perf record -q -F 10000 -e cpu-clock --call-graph dwarf,16384 -o "$tmp/perf.data" -p "$driver" 2>/dev/null &
  perf_pid=$!
  sleep 0.3
  play
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  perf script -i "$tmp/perf.data" -F comm,tid,period,ip,sym,dso 2>/dev/null | awk -v roles="$tmp/roles" -v causes="$tmp/causes" '
    function role_of(stack, comm) {
      if (stack ~ /MainLoop::run|Server::Impl::run/) return "main-loop"
      if (stack ~ /CardThread::State::serve/) return "card-thread"
      if (stack ~ /StreamWorker::run/) return "stream-worker"
      return ""
    }
    function flush() {
      if (tid == "") return
      r = role_of(stack, comm); if (r != "") role[tid] = r
      comm_of[tid] = comm
      cause = stack ~ /libasound|libpulse|libpipewire|pipewire-0\.3|spa-0\.2|alsa-lib/ ? "in-plugin" : leaf ~ /kernel/ ? "kernel" : "own"
      ns[tid, cause] += period; tids[tid] = 1
      tid = ""
    }
    NF >= 3 && $0 !~ /^\t/ { flush(); comm = $1; tid = $2; period = $3; stack = ""; leaf = ""; next }
    /^\t/ { if (leaf == "" && $NF != "(inlined)") leaf = $NF; stack = stack " " $0; next }
    END {
      flush()
      for (t in tids) {
        # Threads of the plugin run its code only (PipeWire names them
        # as the process).
        r = (t in role) ? role[t] : (ns[t, "in-plugin"] > 0 || comm_of[t] != "velgor-driver") ? "plugin:" comm_of[t] : "other"
        print t, r >roles
        for (c in ns) { split(c, k, SUBSEP); if (k[1] == t) print r, k[2], ns[c] / 1e6 >causes }
      }
    }'
}

# strace -f -c of COMMAND..., "syscall calls" lines a second of audio.
count_calls() {  # OUT COMMAND...
  local out=$1; shift
  strace -f -c -o "$out.raw" "$@" >/dev/null 2>&1 || true
  awk -v s=$seconds '$1 ~ /^[0-9.]+$/ && NF >= 5 { printf "%s %.1f\n", $NF, $4 / s }' "$out.raw" >"$out"
}
count_driver_calls() {  # OUT
  strace -f -c -o "$1.raw" -p "$driver" 2>/dev/null &
  local st=$!
  sleep 0.5
  play
  kill -INT "$st"; wait "$st" || true
  awk -v s=$seconds '$1 ~ /^[0-9.]+$/ && NF >= 5 { printf "%s %.1f\n", $NF, $4 / s }' "$1.raw" >"$1"
}

for server in "${servers[@]}"; do
  start_driver "$server"
  : >"$tmp/roles"; : >"$tmp/causes"
  [ $has_perf = 1 ] && profile
  : >"$tmp/threads-$server"
  for run in $(seq "$runs"); do
    track_start "$driver"
    player=$( (play; child_seconds) )
    track_stop
    aplay_s=$( (aplay -q -D "$server" "$tmp/play.wav"; child_seconds) )
    # A thread the perf play did not see belongs to a later stream.
    awk -v run="$run" -v player="$player" -v aplay="$aplay_s" 'NR == FNR { role[$1] = $2; next }
      { r = ($1 in role) ? role[$1] : "new:" $3; ns[r] += $2 }
      END { for (r in ns) print run, r, ns[r] / 1e6; print run, "player", player * 1000; print run, "aplay", aplay * 1000 }' \
      "$tmp/roles" "$tmp/track-threads" >>"$tmp/threads-$server"
  done
  count_driver_calls "$tmp/calls-driver-$server"
  count_calls "$tmp/calls-player-$server" "$bin/velgor-play" -q "$tmp/play.wav"
  kill "$driver"; wait "$driver" 2>/dev/null || true
  count_calls "$tmp/calls-aplay-$server" aplay -q -D "$server" "$tmp/play.wav"
  count_calls "$tmp/calls-probe-$server" "$bin/device_probe" -D "$server" -s $seconds -r $rate

  echo "== $server: ms of CPU per second of audio (medians of $runs plays; a whole 6 s play, start-up included)"
  awk -v runs="$runs" -v s=$seconds '
    { v[$2, $1] = $3; if (!($2 in seen)) { seen[$2] = 1; order[++n] = $2 } }
    function median(r,   i, j, m, a, t) {
      m = 0; for (i = 1; i <= runs; ++i) a[++m] = v[r, i] + 0
      for (i = 2; i <= m; ++i) for (j = i; j > 1 && a[j] < a[j - 1]; --j) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
    }
    END {
      for (i = 1; i <= n; ++i) if (order[i] != "aplay" && order[i] != "player") { d = median(order[i]) / s; driver += d; printf "  %-24s %6.2f\n", order[i], d }
      p = median("player") / s; a = median("aplay") / s
      printf "  %-24s %6.2f\n  %-24s %6.2f\n  %-24s %6.2f   (%.2fx aplay)\n  %-24s %6.2f\n", "driver, all threads", driver, "velgor-play", p, "player + driver", driver + p, (driver + p) / a, "aplay", a
    }' "$tmp/threads-$server"
  if [ -s "$tmp/causes" ]; then
    echo "   by cause, from the perf play (ms a second; perf's own sampling adds to it):"
    awk -v s=$seconds '{ ms[$1, $2] += $3; roles[$1] = 1; total[$1] += $3 }
      END { for (r in roles) printf "  %-24s %6.2f = in-plugin %.2f, kernel %.2f, own %.2f\n", r, total[r] / s, ms[r, "in-plugin"] / s, ms[r, "kernel"] / s, ms[r, "own"] / s }' "$tmp/causes" | sort
  fi
  echo "   system calls a second of audio (strace -f -c), the most frequent:"
  for who in driver player aplay probe; do
    printf "  %-8s %s\n" "$who" "$(sort -k2 -n -r "$tmp/calls-$who-$server" | head -n 8 | awk '{ printf "%s %s, ", $1, $2 } END { printf "\n" }')"
  done
done
