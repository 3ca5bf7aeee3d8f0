#!/usr/bin/env bash
# The main job: installs what building and running need and is missing (no
# sound server, no test tools, nothing removed), builds the programs, starts
# velgor-driver on the machine's sound (ALSA's default device) when there is
# any, else with its built-in card (or reuses one that already answers on the
# same socket), shows the card, plays a short sound through it, and opens the
# mixer window.
#   scripts/run.sh        (VELGOR_CARD=builtin: the emulated card even where
#                          there is sound; VELGOR_STATE_DIR: where logs,
#                          recordings and the mixer's settings go)
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
  "") ;;
  *) echo "run.sh: takes no arguments (see --help)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh
bash scripts/build.sh app

bin=$root/build-app/bin
state=${VELGOR_STATE_DIR:-$root/artifacts/run}
mkdir -p "$state/recordings"

# Start the driver unless one answers already; it says which. With a usable
# ALSA default device (the desktop's sound server, or a sound card) the driver
# serves that, so the mixer moves the real volume and the tone is heard;
# otherwise, or with VELGOR_CARD=builtin, the built-in emulated card.
driver_pid=
start_driver() {
  nohup "$bin/velgor-driver" "$@" >"$state/driver.log" 2>&1 &
  driver_pid=$!
  for _ in $(seq 50); do
    "$bin/velgor-ctl" cards >/dev/null 2>&1 && return 0
    kill -0 "$driver_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
stop_driver() {
  kill "$driver_pid" 2>/dev/null || true
  wait "$driver_pid" 2>/dev/null || true
}
played_to="the card's output"
if "$bin/velgor-ctl" cards >/dev/null 2>&1; then
  echo "velgor-driver is already running; using it."
elif [ "${VELGOR_CARD:-}" != builtin ] && start_driver --card alsa:default &&
     "$bin/velgor-ctl" cards | grep -q "playback=[1-9]"; then
  echo "Using your sound card: velgor-driver serves ALSA's default device (log: $state/driver.log)."
  echo "(VELGOR_CARD=builtin bash scripts/run.sh uses the built-in emulated card instead.)"
  played_to="your speakers"
else
  [ -n "$driver_pid" ] && stop_driver
  [ "${VELGOR_CARD:-}" = builtin ] || echo "ALSA has no usable default device here; using the built-in emulated card."
  echo "Starting velgor-driver (log: $state/driver.log, recordings: $state/recordings)"
  start_driver --record-dir "$state/recordings" || { cat "$state/driver.log"; exit 1; }
  played_to="WAV files under $state/recordings (the built-in card has no speakers)"
fi

echo
echo "== velgor-ctl cards =="
"$bin/velgor-ctl" cards
echo
echo "== velgor-ctl list =="
"$bin/velgor-ctl" list

echo
echo "== velgor-play: a one-second 440 Hz tone on card 0 =="
"$bin/velgor-play" --tone 440 --duration 1 --output-wav "$state/tone.wav" --play
echo "The tone went to $played_to."

# The mixer holds card 0 at the settings in its working directory: one
# directory per card, so values saved for the built-in card never reach the
# real volume.
card=$("$bin/velgor-ctl" cards | sed -n 's/^card 0: //p' | tr -c 'A-Za-z0-9\n' '_')
mixer_dir=$state/mixer/${card:-card0}
mkdir -p "$mixer_dir"
echo
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "== quorvane (settings: $mixer_dir/Quorvane.ini) =="
  cd "$mixer_dir" && exec "$bin/quorvane"
else
  echo "No display here. To open the mixer window without one, run it in a virtual X server"
  echo "(package xvfb):"
  echo "  cd $mixer_dir && xvfb-run -a $bin/quorvane"
fi
