#!/usr/bin/env bash
# Half-sent frames against one driver: N connections each announce a 4 MiB
# write, send 2 MiB of it and then nothing (connecting again when the driver
# closes them), while `velgor-ctl get` runs again and again as another client.
#   bench/load/half_frames.sh [BUILD_DIR] [--peer DRIVER_BINARY] [--senders N] [--gets M]
# Reports, per driver: the gets answered and failed (VELGOR_TIMEOUT_MS=1000),
# their median and slowest time, the senders the driver closed, and the
# driver's resident memory idle and at most during the flood (goal: every get
# within 1 s, memory within the 128 MiB budget). --peer measures another
# velgor-driver (an older build) in the same run, first.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
peer=""
senders=70
gets=50
while [ $# -gt 0 ]; do
  case "$1" in
    --peer) peer=$2; shift 2 ;;
    --senders) senders=$2; shift 2 ;;
    --gets) gets=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "half_frames.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
[ -x "$bin/velgor-ctl" ] || { echo "half_frames.sh: $bin/velgor-ctl is missing; build first" >&2; exit 2; }

tmp=$(mktemp -d /tmp/velgor-half-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# The senders: prints how many times the driver closed one, when stopped.
cat >"$tmp/senders.py" <<'EOF'
import os, signal, socket, struct, sys, time
path, n = sys.argv[1], int(sys.argv[2])
frame = struct.pack('<4I', 0x51474c56, 99, 20, 4 << 20) + struct.pack('<5i', 0, 0, 0, 4 << 20, 0) + bytes(2 << 20)
closed = 0
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.setblocking(False)
    return [s, 0]
conns = [connect() for _ in range(n)]
stop = False
def on_term(*_):
    global stop
    stop = True
signal.signal(signal.SIGTERM, on_term)
while not stop:
    moved = False
    for c in conns:
        try:
            if c[1] == len(frame):
                if c[0].recv(1) == b'':
                    raise ConnectionResetError
                continue
            sent = c[0].send(frame[c[1]:c[1] + (1 << 20)])
            c[1] += sent
            moved = moved or sent > 0
        except BlockingIOError:
            pass
        except OSError:
            c[0].close()
            closed += 1
            c[:] = connect()
    if not moved:
        time.sleep(0.005)
print(closed)
EOF

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

measure() {
  local name=$1 driver=$2
  export VELGOR_DEVICE=$tmp/$name.sock
  "$driver" --socket "$VELGOR_DEVICE" >"$tmp/$name.log" 2>&1 &
  local d=$!; pids+=("$d")
  for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && break; sleep 0.05; done
  local idle_rss peak_rss
  idle_rss=$(rss $d); peak_rss=$idle_rss
  python3 "$tmp/senders.py" "$VELGOR_DEVICE" "$senders" >"$tmp/$name.closed" &
  local s=$!; pids+=("$s")
  sleep 2  # the budget is spent by then
  : >"$tmp/$name.times"
  local failed=0
  for _ in $(seq "$gets"); do
    local start end
    start=$(date +%s.%N)
    VELGOR_TIMEOUT_MS=1000 "$bin/velgor-ctl" get 'Master Playback Volume' >/dev/null 2>&1 || failed=$((failed + 1))
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN {print b - a}' >>"$tmp/$name.times"
    local now_rss; now_rss=$(rss $d)
    [ "$now_rss" -gt "$peak_rss" ] && peak_rss=$now_rss
    sleep 0.05
  done
  kill -TERM $s; wait $s || true
  kill $d; wait $d 2>/dev/null || true
  printf '%s (%s), %s senders\n' "$name" "$driver" "$senders"
  sort -g "$tmp/$name.times" | awk -v f="$failed" -v n="$gets" '{t[NR] = $1} END {
    printf "  gets: %d answered, %d failed; median %.3f s, slowest %.3f s\n", n - f, f, t[int((NR + 1) / 2)], t[NR]}'
  printf '  senders closed by the driver: %s\n' "$(cat "$tmp/$name.closed")"
  printf '  memory (KiB): idle %s, at most %s during the flood (%s above idle)\n' "$idle_rss" "$peak_rss" $((peak_rss - idle_rss))
}

[ -n "$peer" ] && measure peer "$peer"
measure this "$bin/velgor-driver"
