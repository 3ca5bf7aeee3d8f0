#!/usr/bin/env bash
# End to end under a real window manager: Xvfb (1024x768) with openbox, the
# real quorvane against a real velgor-driver, the window's frame read back
# from the X server.
#   e2e_openbox.sh BIN_DIR ARTIFACTS_DIR
# The outer frame is 282 wide and as high as the channels ask, its top one
# pixel below the screen's top after start-up and after a rebuild that would
# have grown it above the screen; "Start Minimized" maps the window iconic
# (WM_STATE); the layout dialog is titled exactly "Layout Configuration" and
# offers no maximise; a wheel notch over a slider reaches the card; one copy
# runs per driver; a refused start-up shows its reason in a message box; a
# Master of 0..65536 is held whole. Screenshots go to ARTIFACTS_DIR.
set -euo pipefail

bin=$(cd "$1" && pwd); art=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_common.sh"
mkdir -p "$art"; art=$(cd "$art" && pwd)
for tool in Xvfb openbox xdotool xprop xwininfo wmctrl; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

tmp=$(mktemp -d /tmp/quorvane-wm-XXXXXX)
xvfb=""; wm=""; drv=""; qv=""; other=""; beside=""
cleanup() {
  for p in "$qv" "$beside" "$other" "$drv" "$wm" "$xvfb"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in quorvane.err openbox.log; do [ -s "$tmp/$f" ] && sed "s/^/  $f: /" "$tmp/$f"; done
  screenshot failure.png || true
  exit 1
}

start_xvfb "$tmp/xvfb.log" || fail "no X server"
openbox >"$tmp/openbox.log" 2>&1 &
wm=$!
wm_ready() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
wait_until 20 wm_ready || fail "openbox did not start"

start_driver

ctl_values() { "$bin/velgor-ctl" get "$1" | sed -n 's/^ *values=//p'; }
values_are() { [ "$(ctl_values "$1")" = "$2" ]; }
wait_values() {  # NAME WANT
  wait_until 20 values_are "$1" "$2" || fail "$1 is $(ctl_values "$1"), expected $2"
}
screenshot() { screen_png "$art/$1"; }

main_window() { wmctrl -l | awk '$NF == "PM" && / Velgor mixer PM$/ {print $1; exit}'; }
# The frame of window $1 as "X Y W H": the client's place and size from the
# X server, the frame's extents from the window manager.
frame_of() {
  local info ext l r t b
  info=$(window_info "$1")
  ext=$(xprop -id "$1" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
  IFS=, read -r l r t b <<<"$ext"
  awk -v l="$l" -v r="$r" -v t="$t" -v b="$b" '
    /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF}
    END {print x-l, y-t, w+l+r, h+t+b}' <<<"$info"
}
frame_is() { [ "$(frame_of "$1")" = "$2" ]; }
# The window manager places and maps asynchronously: the frame may take a
# moment to settle.
expect_frame() {  # WINDOW "X Y W H" WHAT
  wait_until 5 frame_is "$1" "$2" || fail "$3: frame is $(frame_of "$1"), expected $2"
  echo "$3: frame $2"
}
wm_state() { xprop -id "$1" WM_STATE | sed -n 's/.*window state: //p'; }
state_is() { [ "$(wm_state "$1")" = "$2" ]; }

write_ini() { builtin_ini "$tmp/home/Quorvane.ini" none "$@"; }
start_quorvane() {
  (cd "$tmp/home" && exec "$bin/quorvane" 2>"$tmp/quorvane.err") &
  qv=$!
  wait_until 30 window_mapped || fail "the window did not appear"
  win=$(main_window)
}
window_mapped() {
  kill -0 "$qv" 2>/dev/null || fail "quorvane ended at start"
  local w; w=$(main_window); [ -n "$w" ] && xprop -id "$w" WM_STATE 2>/dev/null | grep -q 'window state'
}
# The layout dialog: opened from the background's menu, `act` runs on it,
# then it is minimised, which ends it.
layout_dialog() {  # ACT
  local f x y; read -r x y _ _ <<<"$(frame_of "$win")"
  # An empty spot of the background near the window's bottom.
  read -r _ _ _ f <<<"$(frame_of "$win")"
  xdotool mousemove $(( x + 150 )) $(( y + f - 12 )) click 1
  sleep 0.3
  xdotool key Up Return  # the last item: "Layout"
  wait_until 10 dialog_shown || fail "the layout dialog did not open"
  dlg=$(xdotool search --name '^Layout Configuration$' | head -1)
  "$1"
  xdotool windowminimize "$dlg"
  wait_until 10 dialog_gone || fail "the layout dialog did not end"
  sleep 0.3
}
dialog_shown() { wmctrl -l | grep -q ' Layout Configuration$'; }
dialog_gone() { ! dialog_shown; }
# Clicks the check box of channel $1 in the dialog (boxes are 20 high from 1).
click_box() {
  local x y; read -r x y _ _ <<<"$(frame_of "$dlg")"
  local ext t; ext=$(xprop -id "$dlg" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ' ')
  t=$(cut -d, -f3 <<<"$ext")
  xdotool mousemove $(( x + 12 )) $(( y + t + 1 + ($1 - 1) * 20 + 10 )) click 1
  sleep 0.2
}
hide_master() { click_box 1; }
show_master() { click_box 1; }
check_dialog() {
  local name actions
  name=$(xprop -id "$dlg" _NET_WM_NAME | sed -n 's/.* = //p')
  [ "$name" = '"Layout Configuration"' ] || fail "the dialog is titled $name"
  actions=$(xprop -id "$dlg" _NET_WM_ALLOWED_ACTIONS)
  grep -q MAXIMIZE <<<"$actions" && fail "the dialog can be maximised: $actions"
  grep -q MINIMIZE <<<"$actions" || fail "the dialog cannot be minimised: $actions"
  sleep 0.5  # painted
  screenshot quorvane-wm-layout-dialog.png
  echo "layout dialog: titled \"Layout Configuration\", no maximise, minimise ends it"
  hide_master
}

# 1. Start-up: nine channels (six stereo) need 33 + 6*78 + 3*54 = 663, more
#    than the 519 above the screen's bottom leave: the top is corrected to 1.
write_ini
start_quorvane
expect_frame "$win" "14 1 282 663" "start-up"
screenshot quorvane-wm-start.png

# 2. A rebuild without Master shrinks at the top (bottom kept) ...
layout_dialog check_dialog
expect_frame "$win" "14 79 282 585" "Master hidden"
# ... the user drags it to the screen's top, and showing Master again would
# grow it above the screen: it stays on the screen instead.
xdotool windowmove "$win" 15 21
wait_until 10 bash -c "[ \"\$(xwininfo -id $win | awk '/Absolute upper-left Y/ {print \$NF}')\" = 21 ]" \
  || fail "the window was not moved"
layout_dialog show_master
expect_frame "$win" "14 1 282 663" "Master shown again"
screenshot quorvane-wm-rebuilt.png

# 3. A wheel notch over Master's left slider moves it one step; the lock
#    takes the right one along, as the arrow keys do.
read -r x y _ _ <<<"$(frame_of "$win")"
# Master's first slider: client (1, label height) 200 x 25; the middle of its
# left half is clear of the thumb.
xdotool mousemove $(( x + 1 + 50 )) $(( y + 20 + 15 + 12 )) click 4
wait_values 'Master Playback Volume' 21,21
xdotool click 5 click 5
wait_values 'Master Playback Volume' 19,19
echo "wheel: one notch up 21,21, two down 19,19"

# 4. One copy per driver: another runtime directory does not make a second
#    copy against this driver; a copy against another driver runs beside.
windows() { wmctrl -l | grep -c ' Velgor mixer PM$' || true; }
mkdir -m 700 "$tmp/run2" "$tmp/home2"
rc=0
(cd "$tmp/home2" && XDG_RUNTIME_DIR=$tmp/run2 exec timeout 20 "$bin/quorvane") || rc=$?
[ "$rc" -eq 0 ] || fail "a second copy against the same driver ended with status $rc"
[ "$(windows)" -eq 1 ] || fail "a second copy against the same driver showed a window"
[ ! -e "$tmp/home2/Quorvane.ini" ] || fail "a second copy against the same driver started"
"$bin/velgor-driver" --socket "$tmp/second" >"$tmp/second.log" 2>&1 &
other=$!
wait_until 10 test -S "$tmp/second" || fail "the second driver did not start"
(cd "$tmp/home2" && XDG_RUNTIME_DIR=$tmp/run2 VELGOR_DEVICE=$tmp/second \
  exec "$bin/quorvane" 2>"$tmp/beside.err") &
beside=$!
two_windows() { [ "$(windows)" -eq 2 ]; }
wait_until 30 two_windows || fail "a copy against another driver did not run: $(cat "$tmp/beside.err")"
kill -TERM "$beside"; rc=0; wait "$beside" || rc=$?; beside=""
[ "$rc" -eq 0 ] || fail "the copy against another driver ended with status $rc: $(cat "$tmp/beside.err")"
kill "$other"; wait "$other" 2>/dev/null || true; other=""
echo "one copy per driver: a second against it ends (status 0), one against another driver runs"
stop_quorvane

# 5. "Start Minimized": the window manager maps the window as an icon, the
#    watcher runs all the same, and restored it has its frame.
write_ini "StartMinimized=1"
start_quorvane
wait_until 10 state_is "$win" Iconic || fail "the window is $(wm_state "$win"), not Iconic"
sleep 1
state_is "$win" Iconic || fail "the window did not stay iconic: $(wm_state "$win")"
"$bin/velgor-ctl" set 'Master Playback Volume' 5,5 >/dev/null 2>&1 || true
wait_values 'Master Playback Volume' 20,20
echo "Start Minimized: WM_STATE Iconic, the card held"
wmctrl -i -a "$win"
wait_until 10 state_is "$win" Normal || fail "the window was not restored"
expect_frame "$win" "14 1 282 663" "restored"
stop_quorvane

# 6. A refused start-up: the reason in a message box, which a person closes;
#    the status is that of the refusal, the standard error line stays.
"$bin/velgor-driver" --socket "$tmp/old" --driver-version 110 >"$tmp/old.log" 2>&1 &
other=$!
wait_until 10 test -S "$tmp/old" || fail "the second driver did not start"
box_shown() { wmctrl -l | grep -q ' Velgor mixer PM$'; }
for refused in "$tmp/old:version" "$tmp/nothing:no-driver"; do
  (cd "$tmp/home" && VELGOR_DEVICE=${refused%%:*} exec "$bin/quorvane" 2>"$tmp/quorvane.err") &
  qv=$!
  wait_until 20 box_shown || fail "no message box for ${refused#*:}"
  sleep 0.5  # painted
  screenshot "quorvane-wm-refused-${refused#*:}.png"
  kill -0 "$qv" || fail "quorvane did not wait for the box to be closed"
  box=$(wmctrl -l | awk '/ Velgor mixer PM$/ {print $1; exit}')
  xdotool windowactivate --sync "$box" key Return
  rc=0; wait "$qv" || rc=$?; qv=""
  [ "$rc" -eq 1 ] || fail "status $rc after the ${refused#*:} box"
  grep -q 'did not start' "$tmp/quorvane.err" || fail "no standard error line: $(cat "$tmp/quorvane.err")"
  echo "refused (${refused#*:}): box shown and closed, status 1: $(sed -n 2p "$tmp/quorvane.err")"
done

kill "$other"; wait "$other" 2>/dev/null || true; other=""

# 7. A sound server's Master, 0 to 65536: shown, held and saved whole.
"$bin/velgor-driver" --socket "$tmp/server" --card "$here/cards/sound-server.json" \
  >"$tmp/server.log" 2>&1 &
other=$!
wait_until 10 test -S "$tmp/server" || fail "the sound-server card's driver did not start"
printf '[Quorvane]\nMaster Playback Switch=0\nMaster Playback Volume=50000\nMaster Playback Volume2=65536\n' \
  >"$tmp/home/Quorvane.ini"
VELGOR_DEVICE=$tmp/server start_quorvane
VELGOR_DEVICE=$tmp/server "$bin/velgor-ctl" set 'Master Playback Volume' 1000,1000 >/dev/null 2>&1 || true
VELGOR_DEVICE=$tmp/server wait_values 'Master Playback Volume' 50000,65536
sleep 0.3
screenshot quorvane-wm-wide-range.png
stop_quorvane
grep -qx 'Master Playback Volume=50000' "$tmp/home/Quorvane.ini" || fail "Quorvane.ini lost 50000"
grep -qx 'Master Playback Volume2=65536' "$tmp/home/Quorvane.ini" || fail "Quorvane.ini lost 65536"
echo "0..65536 Master: 1000,1000 from outside set back to 50000,65536, saved whole"

echo "1 passed, 0 failed"
