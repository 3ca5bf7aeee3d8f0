#!/usr/bin/env bash
# What the driver's main loop does while stream workers serve: runs
# streams_bench under strace, one trace per thread, and counts per data
# request (a worker's reply) the main loop's wake-ups (epoll_wait returns),
# its system calls, and the workers' writes to its wake-up descriptor.
#   bench/streams/wakeups.sh [BUILD_DIR] [--driver PATH] [--clock real|free] [--seconds S]
# The run is one streams_bench run (1, 4 and 16 streams, S seconds each,
# default 1); --driver measures another velgor-driver binary (an older build).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
driver=""
clock=real
seconds=1
while [ $# -gt 0 ]; do
  case "$1" in
    --driver) driver=$2; shift 2 ;;
    --clock) clock=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "wakeups.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
command -v strace >/dev/null || { echo "wakeups.sh: needs strace" >&2; exit 2; }
bin=$(cd "$build/bin" && pwd)
[ -n "$driver" ] || driver=$bin/velgor-driver
tmp=$(mktemp -d /tmp/velgor-wakeups-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

strace -f -ff -o "$tmp/t" "$bin/streams_bench" --seconds "$seconds" --runs 1 --clock "$clock" --driver "$driver" \
  | sed -n '/^ *1 /p'
main=$(grep -l 'execve(".*velgor-driver' "$tmp"/t.* | head -1)
wake_fd=$(grep -m1 -oE '^eventfd2\(.*= [0-9]+' "$main" | grep -oE '[0-9]+$')
threads=$(grep -oE '^clone3?\(.*= [0-9]+' "$main" | grep -oE '[0-9]+$')
replies=0 wakes=0
for t in $threads; do
  replies=$((replies + $(grep -cE '^sendto\(' "$tmp/t.$t" || true)))
  wakes=$((wakes + $(grep -cE "^write\($wake_fd, " "$tmp/t.$t" || true)))
done
waits=$(grep -c '^epoll_wait' "$main" || true)
calls=$(grep -cE '^[a-z_0-9]+\(' "$main" || true)
printf 'driver %s, clock %s: %d replies from workers\n' "$driver" "$clock" "$replies"
awk -v r="$replies" -v w="$waits" -v c="$calls" -v k="$wakes" 'BEGIN {
  printf "  main loop per data request: %.3f wake-ups, %.3f system calls; workers wake it %.3f times\n", w / r, c / r, k / r }'
