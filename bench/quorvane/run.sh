#!/usr/bin/env bash
# Quorvane's idle CPU and its time from start to the window shown, each
# beside velgor-ctl on the same velgor-driver in the same run.
#   bench/quorvane/run.sh [BUILD_DIR]      (default: build)
# Runs in its own virtual X server; needs xvfb-run, xwininfo.
#   idle CPU     10 s with nothing changing on the card: quorvane (its
#                watcher waits 10 ms at a time), `velgor-ctl wait` (blocks
#                in one wait), the library's 10 ms wait in a bare loop
#                (wait_loop, the floor under the watcher), and the driver's
#                own CPU meanwhile
#   start time   start to the window mapped (quorvane), start to exit of
#                `velgor-ctl wait 1` (library start-up, one 1 ms wait, exit);
#                median of 5
set -euo pipefail
[ -n "${BENCH_TRACE:-}" ] && set -x

if [ "${1:-}" != --inside ]; then
  root=$(cd "$(dirname "$0")/../.." && pwd)
  build=${1:-$root/build}
  bin=$(cd "$build/bin" && pwd)
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" --inside "$bin"
fi
bin=$2

tmp=$(mktemp -d /tmp/quorvane-bench-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -m 700 "$tmp/run" "$tmp/home"
export XDG_RUNTIME_DIR=$tmp/run VELGOR_DEVICE=$tmp/ALSA32\$
unset QT_QPA_PLATFORM

"$bin/velgor-driver" --socket "$VELGOR_DEVICE" >"$tmp/driver.log" 2>&1 &
driver=$!; pids+=("$driver")
for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && break; sleep 0.05; done

# Settings for every channel, so that no message box holds the start.
{
  echo "[Quorvane]"
  for ch in Master PCM CD Line Aux Video 'PC Speaker' Phone Mic; do
    echo "$ch Playback Volume=10"; echo "$ch Playback Volume2=10"
  done
} >"$tmp/home/Quorvane.ini"

now_ns() { date +%s%N; }
# Nanoseconds on a CPU, all threads of a process (scheduler statistics).
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%d", s }'; }
cpu_percent() {  # PID SECONDS -> percent of one core, and the driver's meanwhile
  local a d0 b d1
  a=$(cpu_ns "$1"); d0=$(cpu_ns "$driver")
  sleep "$2"
  b=$(cpu_ns "$1"); d1=$(cpu_ns "$driver")
  awk -v t=$((b - a)) -v d=$((d1 - d0)) -v s="$2" \
    'BEGIN { printf "%.3f %.3f\n", 100 * t / 1e9 / s, 100 * d / 1e9 / s }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The program's top-level window (Qt also makes a small leader window of the
# same name), mapped.
window_up() {
  local id
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"Velgor mixer PM": \("quorvane"/ { print $1; exit }')
  [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'
}
start_quorvane() {  # sets $shown_ms (start to shown) and $qv (its pid)
  local t0 t1
  t0=$(now_ns)
  (cd "$tmp/home" && exec "$bin/quorvane") &
  qv=$!
  until window_up; do
    kill -0 "$qv" 2>/dev/null || { echo "quorvane ended at start" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(now_ns)
  shown_ms=$(( (t1 - t0) / 1000000 ))
}

start_q=()
for _ in 1 2 3 4 5; do
  start_quorvane
  start_q+=("$shown_ms")
  kill -TERM "$qv"; wait "$qv" || true
done
start_c=()
for _ in 1 2 3 4 5; do
  t0=$(now_ns); "$bin/velgor-ctl" wait 1 >/dev/null; t1=$(now_ns)
  start_c+=($(( (t1 - t0) / 1000000 )))
done

start_quorvane; pids+=("$qv")
sleep 1
read -r q_cpu q_drv < <(cpu_percent "$qv" 10)
kill -TERM "$qv"; wait "$qv" || true

"$bin/velgor-ctl" wait >/dev/null & ctl=$!; pids+=("$ctl")
sleep 1
read -r c_cpu c_drv < <(cpu_percent "$ctl" 10)
kill "$ctl"; wait "$ctl" 2>/dev/null || true

# The floor: the library's 10 ms mixer wait alone, as the watcher calls it.
"$bin/wait_loop" & loop=$!; pids+=("$loop")
sleep 1
read -r l_cpu l_drv < <(cpu_percent "$loop" 10)
kill "$loop"; wait "$loop" 2>/dev/null || true

mq=$(printf '%s\n' "${start_q[@]}" | median)
mc=$(printf '%s\n' "${start_c[@]}" | median)
echo "figure                        quorvane   velgor-ctl wait   ratio"
printf "idle CPU, %% of one core       %8s   %15s   %s\n" "$q_cpu" "$c_cpu" \
  "$(awk -v a="$q_cpu" -v b="$c_cpu" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "(peer 0)" }')"
printf "driver CPU meanwhile, %%       %8s   %15s\n" "$q_drv" "$c_drv"
printf "start to shown / to exit, ms  %8s   %15s   %s\n" "$mq" "$mc" \
  "$(awk -v a="$mq" -v b="$mc" 'BEGIN { if (b > 0) printf "%.1fx", a / b; else print "-" }')"
printf "the library's 10 ms wait alone: %s %% (driver %s %%); quorvane is %s of it\n" "$l_cpu" "$l_drv" \
  "$(awk -v a="$q_cpu" -v b="$l_cpu" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else print "-" }')"
echo "start samples, ms: quorvane ${start_q[*]}; velgor-ctl ${start_c[*]}"
echo "goals: idle CPU below 0.5 % of one core; window shown within 300 ms"
