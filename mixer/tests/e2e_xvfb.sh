#!/usr/bin/env bash
# End to end in a real X server: the real quorvane against a real
# velgor-driver on a private socket, in a private working directory.
#   e2e_xvfb.sh BIN_DIR ARTIFACTS_DIR
# velgor-ctl changes Master from outside and the card returns to the
# program's value; a small change is taken over (less aggressive mode);
# a locked pair takes over only an equal pair; SIGTERM closes the window
# normally and writes Quorvane.ini; the next start puts the saved values on
# the card at once; a lost driver ends the program after saving the
# session. Screenshots of the window go to ARTIFACTS_DIR.
set -euo pipefail

bin=$(cd "$1" && pwd); art=$2
mkdir -p "$art"; art=$(cd "$art" && pwd)
source "$(dirname "$0")/e2e_common.sh"
command -v Xvfb >/dev/null || { echo "Xvfb is missing (scripts/deps.sh installs it)"; exit 1; }

tmp=$(mktemp -d /tmp/quorvane-e2e-XXXXXX)
xvfb=""; drv=""; qv=""
cleanup() {
  for p in "$qv" "$drv" "$xvfb"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$tmp/quorvane.err" ] && sed 's/^/  quorvane: /' "$tmp/quorvane.err"; exit 1; }

start_xvfb "$tmp/xvfb.log" || fail "no X server"
mkdir -m 700 "$tmp/run" "$tmp/home"
export XDG_RUNTIME_DIR=$tmp/run VELGOR_DEVICE=$tmp/ALSA32\$
unset QT_QPA_PLATFORM
"$bin/velgor-driver" --socket "$VELGOR_DEVICE" >"$tmp/driver.log" 2>&1 &
drv=$!
for _ in $(seq 100); do "$bin/velgor-ctl" cards >/dev/null 2>&1 && break; sleep 0.1; done
"$bin/velgor-ctl" cards >/dev/null || fail "velgor-driver did not answer: $(cat "$tmp/driver.log")"

# velgor-ctl reads a value back after setting it; when quorvane has put its
# own value back by then, it says the value was set back. That is the
# point here, so its status is not looked at for writes that get undone.
ctl_set() { "$bin/velgor-ctl" set "$1" "$2" >/dev/null 2>&1 || true; }
ctl_values() { "$bin/velgor-ctl" get "$1" | sed -n 's/^ *values=//p'; }
wait_values() {  # NAME WANT [SECONDS]
  local i
  for i in $(seq $(( ${3:-20} * 10 ))); do
    [ "$(ctl_values "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  fail "$1 is $(ctl_values "$1"), expected $2"
}
start_quorvane() {
  (cd "$tmp/home" && exec "$bin/quorvane" 2>"$tmp/quorvane.err") &
  qv=$!
  local i
  for i in $(seq 300); do
    xwininfo -root -tree 2>/dev/null | grep -q '"Velgor mixer PM"' && { sleep 0.5; return 0; }
    kill -0 "$qv" 2>/dev/null || fail "quorvane ended at start"
    sleep 0.1
  done
  fail "the window did not appear"
}
screenshot() { screen_png "$art/$1" "${2:-}"; }

# Master at 20/20, locked, Line muted.
builtin_ini "$tmp/home/Quorvane.ini" Line "LessAgression=1"

start_quorvane
screenshot quorvane-first.png 300x760+0+0
echo "window shown; screenshot $art/quorvane-first.png"

# A large outside change is written back...
ctl_set 'Master Playback Volume' 5,5
wait_values 'Master Playback Volume' 20,20
echo "Master set to 5,5 from outside: back at 20,20"
# ... a switch too ...
ctl_set 'Master Playback Switch' off
wait_values 'Master Playback Switch' on,on
echo "Master muted from outside: on again"
# ... a locked pair made unequal is written back, even within 2 steps ...
ctl_set 'Master Playback Volume' 19,18
wait_values 'Master Playback Volume' 20,20
echo "locked Master set to 19,18 from outside: back at 20,20"
# ... and an equal change within 2 steps is taken over in the less
# aggressive mode.
"$bin/velgor-ctl" set 'Master Playback Volume' 19,19 >/dev/null
sleep 1
[ "$(ctl_values 'Master Playback Volume')" = 19,19 ] || fail "a small change was not taken over"
ctl_set 'PCM Playback Volume' 1  # another change: still 19,19
wait_values 'PCM Playback Volume' 20,20
[ "$(ctl_values 'Master Playback Volume')" = 19,19 ] || fail "the taken-over value did not stay"
echo "Master 19,19 from outside: taken over"
screenshot quorvane-taken-over.png 300x760+0+0

stop_quorvane
grep -qx 'Master Playback Volume=19' "$tmp/home/Quorvane.ini" || fail "Quorvane.ini lacks Master 19"
grep -qx 'Master Playback Volume2=19' "$tmp/home/Quorvane.ini" || fail "Quorvane.ini lacks Master2 19"
grep -qx 'Master Playback Volume lock=1' "$tmp/home/Quorvane.ini" || fail "Quorvane.ini lost the lock"
grep -qx 'AutoFocus=1' "$tmp/home/Quorvane.ini" || fail "Quorvane.ini lacks the options"
cp "$tmp/home/Quorvane.ini" "$art/Quorvane.ini"
echo "SIGTERM: Quorvane.ini written"

# While the program is away the card changes (Line unmuted too); the next
# start puts the saved values back with no other change to wake it.
"$bin/velgor-ctl" set 'Master Playback Volume' 3,3 >/dev/null
"$bin/velgor-ctl" set 'Line Playback Switch' on >/dev/null
start_quorvane
wait_values 'Master Playback Volume' 19,19
wait_values 'Line Playback Switch' off
screenshot quorvane-restored.png 300x760+0+0
stop_quorvane
echo "next start: Master restored to 19,19 and Line muted, with no outside change"

# The driver goes away: "Velgor driver error!"; what the session changed is
# saved first (the box is closed by SIGTERM here, as nobody clicks it).
start_quorvane
# Taken over (within 2 steps), so the save writes 18,18.
"$bin/velgor-ctl" set 'Master Playback Volume' 18,18 >/dev/null
ctl_set 'PCM Playback Volume' 1
wait_values 'PCM Playback Volume' 20,20
[ "$(ctl_values 'Master Playback Volume')" = 18,18 ] || fail "18,18 was not taken over"
kill "$drv"; wait "$drv" 2>/dev/null || true; drv=""
sleep ${E2E_ERROR_WAIT:-1.5}
screenshot quorvane-driver-error.png
kill -0 "$qv" || fail "quorvane ended before the message was acknowledged"
kill -TERM "$qv"
rc=0; wait "$qv" || rc=$?; qv=""
[ "$rc" -eq 0 ] || fail "status $rc after the driver error"
grep -qx 'Master Playback Volume=18' "$tmp/home/Quorvane.ini" || fail "the session's Master 18 was not saved"
grep -qx 'Master Playback Volume2=18' "$tmp/home/Quorvane.ini" || fail "the session's Master2 18 was not saved"
echo "driver gone: the session saved, message shown, ended with status 0"
echo "1 passed, 0 failed"
