#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts velgor-driver with its
# built-in card (or reuses one that already answers on the same socket), shows
# the card, plays a short sound through it into a WAV file, and opens the
# mixer window.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/deps.sh
bash scripts/build.sh normal

bin=$root/build/bin
state=${VELGOR_STATE_DIR:-$root/artifacts/run}
mkdir -p "$state/recordings"

# Start the driver unless one answers already; it says which.
if "$bin/velgor-ctl" cards >/dev/null 2>&1; then
  echo "velgor-driver is already running; using it."
else
  echo "Starting velgor-driver (log: $state/driver.log, recordings: $state/recordings)"
  nohup "$bin/velgor-driver" --record-dir "$state/recordings" >"$state/driver.log" 2>&1 &
  for _ in $(seq 50); do
    "$bin/velgor-ctl" cards >/dev/null 2>&1 && break
    sleep 0.1
  done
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
echo "The driver wrote what the card played under $state/recordings (when it runs with --record-dir)."

echo
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "== quorvane =="
  cd "$state" && exec "$bin/quorvane"
else
  echo "No display here. To open the mixer window without one, run it in a virtual X server:"
  echo "  cd $state && xvfb-run -a $bin/quorvane"
fi
