#!/usr/bin/env bash
# The driver under load: 200 clients doing get/put through the library for
# 30 s, and beside them `velgor-play` of a 20 s tone on the free clock (the
# driver drains streams at once, so the time is the driver's own work).
#   bench/load/run.sh [BUILD_DIR] [--peer DRIVER_BINARY] [--clients N] [--seconds S] [--flood N]
# Reports, per driver: the stream's time idle and under load (medians of 3)
# and their ratio (goal: at most 2), the calls made, failed and lost, and the
# driver's descriptors and resident memory idle, at most under load, and
# afterwards; then a flood of N idle connections (default 15000) held for 3 s
# and closed: the driver's memory before, at the peak and 3 s after (goal:
# after within 2 MB of before). --peer measures another velgor-driver (an
# older build) in the same run, first, for a before/after comparison.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
peer=""
clients=200
seconds=30
flood=15000
while [ $# -gt 0 ]; do
  case "$1" in
    --peer) peer=$2; shift 2 ;;
    --clients) clients=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --flood) flood=$2; shift 2 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/load_clients" ] || { echo "run.sh: $bin/load_clients is missing; build the benchmarks first" >&2; exit 2; }

tmp=$(mktemp -d /tmp/velgor-load-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# A card with a control per client and a playback instance.
{
  printf '{"driver": "Load", "name": "Load", "controls": ['
  for i in $(seq 0 $((clients - 1))); do
    [ "$i" -gt 0 ] && printf ','
    printf '{"name": "Load %d", "type": "integer", "count": 1, "min": 0, "max": 1000000}' "$i"
  done
  printf '], "pcms": [{"name": "P", "playback": {"max_channels": 2, "rates": [48000]}}]}\n'
} > "$tmp/load.json"

fds() { ls "/proc/$1/fd" | wc -l; }
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
stream_time() {
  local start end
  start=$(date +%s.%N)
  "$bin/velgor-play" --tone 440 --duration 20 -q >/dev/null 2>"$tmp/play.err" || { echo "velgor-play failed: $(cat "$tmp/play.err")" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}' 
}

measure() {
  local name=$1 driver=$2
  export VELGOR_DEVICE=$tmp/$name.sock
  "$driver" --socket "$VELGOR_DEVICE" --clock free --card "$tmp/load.json" >"$tmp/$name.log" 2>&1 &
  local d=$!; pids+=("$d")
  for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && break; sleep 0.05; done
  sleep 0.5
  local idle_fds idle_rss
  idle_fds=$(fds $d); idle_rss=$(rss $d)
  local t1 t2 t3 idle loaded
  t1=$(stream_time); t2=$(stream_time); t3=$(stream_time)
  idle=$(median3 "$t1" "$t2" "$t3")

  "$bin/load_clients" "$clients" "$seconds" >"$tmp/load.out" 2>&1 &
  local l=$!; pids+=("$l")
  local max_fds=$idle_fds max_rss=$idle_rss
  ( while kill -0 $l 2>/dev/null; do echo "$(fds $d) $(rss $d)"; sleep 0.2; done ) >"$tmp/samples" &
  local s=$!; pids+=("$s")
  sleep 2
  t1=$(stream_time); t2=$(stream_time); t3=$(stream_time)
  loaded=$(median3 "$t1" "$t2" "$t3")
  wait $l || true
  wait $s || true
  read -r max_fds max_rss < <(awk -v f="$max_fds" -v r="$max_rss" '$1 > f {f = $1} $2 > r {r = $2} END {print f, r}' "$tmp/samples")
  sleep 1
  local after_fds after_rss
  after_fds=$(fds $d); after_rss=$(rss $d)

  local flood_before flood_peak flood_after
  flood_before=$(rss $d); flood_peak=$flood_before
  "$bin/load_clients" --flood "$flood" 3 >"$tmp/flood.out" 2>&1 &
  l=$!; pids+=("$l")
  while kill -0 $l 2>/dev/null; do
    local r; r=$(rss $d)
    [ "$r" -gt "$flood_peak" ] && flood_peak=$r
    sleep 0.1
  done
  wait $l || true
  sleep 3
  flood_after=$(rss $d)
  kill $d; wait $d 2>/dev/null || true

  printf '%s (%s)\n' "$name" "$driver"
  printf '  stream: idle %.3f s, under load %.3f s, ratio %.2f (goal at most 2)\n' "$idle" "$loaded" "$(awk -v a="$loaded" -v b="$idle" 'BEGIN {print a / b}')"
  printf '  load:   %s in %s s by %s clients\n' "$(cat "$tmp/load.out")" "$seconds" "$clients"
  printf '  descriptors: idle %s, at most %s under load, %s after\n' "$idle_fds" "$max_fds" "$after_fds"
  printf '  memory (KiB): idle %s, at most %s under load, %s after\n' "$idle_rss" "$max_rss" "$after_rss"
  printf '  flood (%s): memory (KiB) before %s, at the peak %s, 3 s after %s (%+d against before; goal within 2048)\n' \
    "$(cat "$tmp/flood.out")" "$flood_before" "$flood_peak" "$flood_after" $((flood_after - flood_before))
  echo "$loaded" > "$tmp/$name.loaded"
}

[ -n "$peer" ] && measure peer "$peer"
measure this "$bin/velgor-driver"
if [ -n "$peer" ]; then
  printf 'stream under load, this driver against the peer: %.2fx the time\n' \
    "$(awk -v a="$(cat "$tmp/this.loaded")" -v b="$(cat "$tmp/peer.loaded")" 'BEGIN {print a / b}')"
fi
