# shellcheck shell=bash disable=SC2034,SC2154  # sourced: its caller sets and reads these
# Sourced by the scripts beside it, with $root, $build and $rate set: the
# helpers they share, and headless sound servers in a private runtime
# directory $tmp (removed on exit, with every process it started ended), each with
# a null sink at $rate Hz.
# $servers lists those that run (pulse, and pipewire when it can), and
# $server_pids their processes. PipeWire is left out, saying why, when its
# daemons or its ALSA plugins (scripts/pipewire-alsa.sh) are missing.
tmp=$(mktemp -d /tmp/realtime-bench-XXXXXX)
# The jobs still running: a process ended and reaped before has a number
# the system may have given to another.
cleanup() {
  for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -m 700 "$tmp/run" "$tmp/home"
export XDG_RUNTIME_DIR=$tmp/run HOME=$tmp/home VELGOR_DEVICE=$tmp/ALSA32\$
export XDG_CONFIG_HOME=$tmp/home/.config XDG_STATE_HOME=$tmp/home/.state XDG_DATA_HOME=$tmp/home/.data
export DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/run/bus
unset PULSE_SERVER PULSE_RUNTIME_PATH PIPEWIRE_RUNTIME_DIR PIPEWIRE_REMOTE DISPLAY WAYLAND_DISPLAY

pulseaudio -n --daemonize=no --exit-idle-time=-1 --log-target=stderr \
  -L module-native-protocol-unix \
  -L "module-null-sink sink_name=bench rate=$rate channels=2" >"$tmp/pulse.log" 2>&1 &
pulse=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "the sound server did not start:" >&2; cat "$tmp/pulse.log" >&2; exit 1; }
servers=(pulse)
declare -A server_pids=([pulse]=$pulse)

# PipeWire beside it, reached through its own ALSA plugins. Run in this
# shell (not in $(...)): its daemons are this script's children.
start_pipewire() {  # -> 1 with the reason in $tmp/pipewire-why
  local p
  for p in pipewire wireplumber dbus-daemon; do
    command -v $p >/dev/null || { echo "$p is not installed" >"$tmp/pipewire-why"; return 1; }
  done
  bash "$root/scripts/pipewire-alsa.sh" "$build/test-plugins/pipewire-alsa" >"$tmp/alsa-conf" 2>"$tmp/pipewire-why" ||
    return 1
  ALSA_CONFIG_PATH=$(cat "$tmp/alsa-conf")
  export ALSA_CONFIG_PATH
  mkdir -p "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
  printf '%s\n' "context.properties = { default.clock.rate = $rate }" \
    "context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink" \
    "  node.name = bench media.class = Audio/Sink audio.rate = $rate audio.channels = 2" \
    "  audio.position = [ FL FR ] } } ]" >"$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/bench.conf"
  dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$tmp/dbus.log" 2>&1 &
  for _ in $(seq 100); do [ -S "$tmp/run/bus" ] && break; sleep 0.05; done
  pipewire >"$tmp/pipewire.log" 2>&1 &
  local daemon=$!
  for _ in $(seq 100); do [ -S "$tmp/run/pipewire-0" ] && break; sleep 0.05; done
  wireplumber >"$tmp/wireplumber.log" 2>&1 &
  local manager=$!
  # Ready once WirePlumber links a player to the sink and it plays.
  for _ in $(seq 50); do
    timeout 5 aplay -q -D pipewire -f cd -s 4410 /dev/zero 2>"$tmp/aplay-probe.log" && break
    sleep 0.1
  done
  if [ -s "$tmp/aplay-probe.log" ] || ! kill -0 "$daemon" "$manager" 2>/dev/null; then
    cat "$tmp/aplay-probe.log" "$tmp/pipewire.log" "$tmp/wireplumber.log" >"$tmp/pipewire-why"
    return 1
  fi
  servers+=(pipewire)
  server_pids[pipewire]="$daemon $manager"
}
start_pipewire || echo "PipeWire left out: $(cat "$tmp/pipewire-why")" >&2

# Seconds on a CPU, all threads of the processes.
cpu_s() { for p in "$@"; do cat /proc/"$p"/task/*/schedstat; done | awk '{ s += $1 } END { printf "%.6f", s / 1e9 }'; }
# Children's user and system seconds as bash's `times` prints them (into a
# file: in a pipe it would run in a fork of its own, which has no children).
child_seconds() {
  times >"$tmp/times"
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.6f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$tmp/times"
}
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", a - b }'; }

# Seconds on a CPU of every thread of PID from track_start to track_stop,
# threads that end in between included: the driver's plugin threads end with
# their stream, before the play's end could be read from /proc. Sampled
# every 50 ms with builtins only (a read on a FIFO with a timeout is the
# sleep), so a thread that ends loses at most its last 50 ms.
mkfifo "$tmp/tick"
track_start() {  # PID -> $tracker
  rm -f "$tmp/track-stop" "$tmp/track-ready"
  (
    declare -A base last name
    sample() {  # ARRAY: thread id -> nanoseconds so far
      local -n into=$1
      local f t v rest
      for f in /proc/"$pid"/task/*/schedstat; do
        t=${f%/schedstat} t=${t##*/}
        read -r v rest 2>/dev/null <"$f" && into[$t]=$v
        [ -n "${name[$t]:-}" ] || read -r "name[$t]" 2>/dev/null <"${f%/schedstat}/comm" || true
      done
    }
    pid=$1
    sample base
    : >"$tmp/track-ready"
    exec 3<>"$tmp/tick"
    until [ -e "$tmp/track-stop" ]; do
      sample last
      read -r -t 0.05 -u 3 _ || true
    done
    sample last
    for t in "${!last[@]}"; do echo "$t $((last[$t] - ${base[$t]:-0})) ${name[$t]:-?}"; done >"$tmp/track-threads"
  ) &
  tracker=$!
  until [ -e "$tmp/track-ready" ]; do read -r -t 0.01 _ <>"$tmp/tick" || true; done
}
track_stop() {  # -> $tracked, and "thread nanoseconds name" lines in $tmp/track-threads
  : >"$tmp/track-stop"          # (not in $(...): the tracker is this shell's child)
  wait "$tracker"
  tracked=$(awk '{ ns += $2 } END { printf "%.6f", ns / 1e9 }' "$tmp/track-threads")
}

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
