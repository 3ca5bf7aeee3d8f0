#!/usr/bin/env bash
# The mixer under one window manager (or none), as a user meets it: Xvfb
# (1024x768), the manager, a real velgor-driver and the real quorvane.
#   e2e_wm.sh MANAGER BIN_DIR ARTIFACTS_DIR    MANAGER: none openbox icewm metacity twm
# Read back from the X server: the whole frame, title bar included, lies
# where the window belongs (14,1 for nine channels, 282x663); the window
# has the program's icon; the popup menu opens on ten of ten background
# clicks; the layout dialog opens where it asks to be, with the client size
# it asks for, and the screen shows it drawn: at its place the screen is the
# window's own picture, and each control the program reports is drawn where
# the program put it; it ends with Esc, by minimising where the manager
# allows it and with the manager's close action where it has one, and the
# main window is then normal with its frame in place; StartMinimized=1
# starts iconic. Screenshots of the screen go to ARTIFACTS_DIR.
set -euo pipefail

manager=$1; bin=$(cd "$2" && pwd); art=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/e2e_common.sh"
mkdir -p "$art"; art=$(cd "$art" && pwd)
tools=(Xvfb xdotool xprop xwininfo wmctrl xwd convert compare)
[ "$manager" = none ] || tools+=("$manager")
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)"; exit 1; }
done

tmp=$(mktemp -d "/tmp/quorvane-$manager-XXXXXX")
xvfb=""; wm=""; drv=""; qv=""
cleanup() {
  for p in "$qv" "$drv" "$wm" "$xvfb"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
screenshot() { screen_png "$art/quorvane-$manager-$1.png"; }
fail() {
  echo "FAIL ($manager): $*"
  [ -s "$tmp/quorvane.err" ] && sed "s/^/  quorvane: /" "$tmp/quorvane.err"
  [ -s "$tmp/wm.log" ] && grep -v "font for charset" "$tmp/wm.log" | tail -5 | sed "s/^/  $manager: /"
  screenshot failure || true
  exit 1
}

start_xvfb "$tmp/xvfb.log" || fail "no X server"
# Each manager says in its own way that it runs: the EWMH ones set
# _NET_SUPPORTING_WM_CHECK, twm only takes the root's substructure.
wm_ready() {
  case $manager in
    twm) xwininfo -root -children | grep -q '^ *[0-9]* child' && \
         [ "$(xwininfo -root -children | sed -n 's/^ *\([0-9]*\) child.*/\1/p')" -gt 0 ] ;;
    *) xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ;;
  esac
}
if [ "$manager" != none ]; then
  case $manager in
    metacity) metacity --sm-disable >"$tmp/wm.log" 2>&1 & ;;
    *) "$manager" >"$tmp/wm.log" 2>&1 & ;;
  esac
  wm=$!
  wait_until 20 wm_ready || fail "$manager did not start"
  sleep 0.5
fi

start_driver

# The client window by its title, and the frame the manager put it in: its
# ancestor just below the root (the client itself without a manager).
window_named() { xwininfo -root -tree 2>/dev/null | awk -v t="\"$1\":" '$2 == t || index($0, " " t " ") {print $1; exit}'; }
top_of() {
  local w=$1 parent
  while parent=$(window_info "$w" -tree 2>/dev/null | awk '/Parent window id/ {print $4}') &&
        [ -n "$parent" ] && ! window_info "$parent" 2>/dev/null | grep -q '(the root window)'; do
    w=$parent
  done
  echo "$w"
}
# "X Y W H" of the frame's outer edge: the client and the extents the
# manager publishes for it (some draw invisible borders around what is
# seen), else the window it reparented the client into, border included.
frame_of() {
  local ext l r t b
  ext=$(xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ' ')
  if [ -n "$ext" ]; then
    IFS=, read -r l r t b <<<"$ext"
    window_info "$1" | awk -v l="$l" -v r="$r" -v t="$t" -v b="$b" '
      /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
      /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF}
      END {print x-l, y-t, w+l+r, h+t+b}'
    return
  fi
  window_info "$(top_of "$1")" | awk '
    /Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} /Border width/ {b=$NF}
    END {print x, y, w+2*b, h+2*b}'
}
frame_is() { [ "$(frame_of "$1")" = "$2" ]; }
viewable() { window_info "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wm_state() { xprop -id "$1" WM_STATE 2>/dev/null | sed -n 's/.*window state: //p'; }
# Normal: mapped (and so marked by a manager); without a manager, viewable.
is_normal() {
  if [ "$manager" = none ]; then viewable "$1"; else [ "$(wm_state "$1")" = Normal ] && viewable "$1"; fi
}
expect_frame() {  # WINDOW "X Y W H" WHAT
  wait_until 10 frame_is "$1" "$2" || fail "$3: the frame is at $(frame_of "$1"), expected $2"
  echo "$3: frame $2"
}

start_quorvane() {
  (cd "$tmp/home" && QUORVANE_LAYOUT_LOG=$tmp/layout.log exec "$bin/quorvane" 2>"$tmp/quorvane.err") &
  qv=$!
  win=""
  found() { kill -0 "$qv" 2>/dev/null || fail "quorvane ended at start"; win=$(window_named "Velgor mixer PM"); [ -n "$win" ]; }
  wait_until 30 found || fail "the window did not appear"
}

# 1. Start-up: 33 + 6*78 + 3*54 = 663 high, more than the 519 above the
#    screen's bottom leave: the frame's top is one pixel below the screen's.
builtin_ini "$tmp/home/Quorvane.ini" none
start_quorvane
wait_until 20 is_normal "$win" || fail "the window is not shown"
expect_frame "$win" "14 1 282 663" "start-up"
sleep 0.3
screenshot start
xprop -id "$win" _NET_WM_ICON >"$tmp/icon"
sizes=$(grep -o 'Icon ([0-9]* x [0-9]*)' "$tmp/icon" | tr '\n' ' ' || true)
for size in 16 32 48; do
  grep -q "Icon ($size x $size)" "$tmp/icon" || fail "no $size x $size icon in _NET_WM_ICON: $(head -c 200 "$tmp/icon")"
done
echo "icon: _NET_WM_ICON holds $sizes"

# 2. The popup menu, from a click on an empty spot of the background near
#    the window's bottom, ten times; Esc closes it each time.
read -r fx fy fw fh <<<"$(frame_of "$win")"
spot_x=$(( fx + 150 )); spot_y=$(( fy + fh - 15 ))
popup() {  # the mapped override-redirect window of quorvane, if any
  local w
  for w in $(xwininfo -root -children | awk '/\("quorvane" "quorvane"\)/ {print $1}'); do
    window_info "$w" | grep -q 'Override Redirect State: yes' && viewable "$w" && { echo "$w"; return 0; }
  done
  return 1
}
no_popup() { ! popup >/dev/null; }
opened=0
for i in $(seq 10); do
  xdotool mousemove "$spot_x" "$spot_y" sleep 0.2 click 1
  if wait_until 5 popup >/dev/null; then opened=$(( opened + 1 )); fi
  [ "$i" = 1 ] && { sleep 0.2; screenshot menu; }
  xdotool key Escape
  wait_until 5 no_popup || fail "the menu did not close on Esc"
done
[ "$opened" = 10 ] || fail "the popup menu opened on $opened of 10 clicks"
echo "popup menu: opened on 10 of 10 clicks"

# 3. The layout dialog, ended in each way the manager offers. It asks for a
#    client area of 215 x 179, its frame's left edge at 40 and its bottom
#    edge 300 above the screen's: at 468.
client_of() { window_info "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
  /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print x, y, w, h}'; }
dialog_placed() {
  local x y w h
  read -r x y w h <<<"$(frame_of "$dlg")"
  [ "$x" = 40 ] && [ $(( y + h )) = 468 ] && [ "$(client_of "$dlg" | cut -d' ' -f3-)" = "215 179" ]
}
# The last report the program wrote for window $1: "X Y W H TEXT" per control.
controls_of() {
  awk -v id="$1" '$1 == "form" {mine = ($2 == id); if (mine) n = 0; next}
    mine && $1 == "control" {t = $0; sub(/^[^"]*"/, "", t); sub(/" [^"]*$/, "", t)
      line[++n] = $(NF-3) " " $(NF-2) " " $(NF-1) " " $NF " " t}
    END {for (i = 1; i <= n; ++i) print line[i]}' "$tmp/layout.log"
}
# Each row of a part of a picture: how many colours, and its first pixel's.
rows_of() {  # PNG WxH+X+Y
  convert "$1" -crop "$2" +repage -crop 0x1 +repage -format '%k %[pixel:p{0,0}]\n' info:
}
# The screen at the dialog's client area is the window's own picture:
# nothing covers it.
dialog_on_screen() {
  local x y
  read -r x y _ _ <<<"$(client_of "$dlg")"
  screen_png "$tmp/seen.png" "215x179+$x+$y"
  xwd -id "$dlg" -silent | convert xwd:- "$tmp/own.png"
  compare -metric AE "$tmp/seen.png" "$tmp/own.png" null: 2>"$tmp/differ"
}
# And it is painted, each control where the program reports it: beside
# the controls the dialog is one colour, its background, top to bottom;
# in each control at least half of the rows hold more than one colour (a
# text, a box) and the others are the background. An unpainted window is
# either one colour throughout or shows what lies beneath it.
look_at_dialog() {
  wait_until 10 dialog_on_screen ||
    fail "the screen at the layout dialog is not its own picture: $(cat "$tmp/differ") pixels differ"
  screenshot layout-dialog
  controls_of "$dlg" >"$tmp/controls"
  local n right background colours x y w h text drawn
  n=$(wc -l <"$tmp/controls")
  [ "$n" = 9 ] || fail "the program reports $n controls in the layout dialog, not its 9 check boxes"
  right=$(awk '{r = $1 + $3; if (r > m) m = r} END {print m}' "$tmp/controls")
  [ "$right" -lt 215 ] || fail "the controls fill the dialog's width: no background to compare with"
  read -r colours background <<<"$(convert "$tmp/seen.png" -crop "$(( 215 - right ))x179+$right+0" +repage \
    -format '%k %[pixel:p{0,0}]' info:)"
  [ "$colours" = 1 ] || fail "beside its controls the layout dialog is $colours colours, not one background"
  while read -r x y w h text; do
    [ $(( y + h )) -le 179 ] || h=$(( 179 - y ))
    drawn=$(rows_of "$tmp/seen.png" "${w}x$h+$x+$y" | awk -v bg="$background" '
      $1 > 1 {n++; next} $2 != bg {odd = $2}
      END {if (odd != "") {print "a row of " odd " beside its drawing, on a " bg " background"; exit 1}
           print n + 0}') ||
      fail "\"$text\" at $x,$y ($w x $h): $drawn"
    [ $(( 2 * drawn )) -ge "$h" ] || fail "\"$text\" at $x,$y ($w x $h): $drawn of its $h rows drawn"
  done <"$tmp/controls"
  echo "layout dialog: frame $(frame_of "$dlg"), client $(client_of "$dlg" | cut -d' ' -f3-)"
  echo "layout dialog: the screen shows it drawn, its 9 boxes on a $background background"
}
open_dialog() {  # [look]
  xdotool mousemove "$spot_x" "$spot_y" sleep 0.2 click 1
  wait_until 5 popup >/dev/null || fail "no menu for the layout dialog"
  xdotool key Up Return  # the last item: "Layout"
  dialog_up() { dlg=$(window_named "Layout Configuration"); [ -n "$dlg" ] && viewable "$dlg"; }
  wait_until 10 dialog_up || fail "the layout dialog did not open"
  wait_until 10 dialog_placed ||
    fail "the layout dialog's frame is at $(frame_of "$dlg"), its client $(client_of "$dlg"): expected the frame's left edge at 40, its bottom at 468, a client of 215 x 179"
  if [ "${1:-}" = look ]; then look_at_dialog; fi
  sleep 0.3
  # The pointer over the dialog: without a manager the keyboard goes where
  # the pointer is.
  read -r dx dy dw dh <<<"$(frame_of "$dlg")"
  xdotool mousemove $(( dx + dw / 2 )) $(( dy + dh - 8 ))
  sleep 0.2
}
dialog_gone() { local w; w=$(window_named "Layout Configuration"); [ -z "$w" ] || ! viewable "$w"; }
end_dialog() {  # HOW
  case $1 in
    esc) xdotool key Escape ;;
    minimise)
      if [ "$manager" = twm ]; then
        xdotool keydown alt click 2 keyup alt  # twm's own binding: Alt + middle button iconifies
      else
        xdotool windowminimize "$dlg"
      fi ;;
    close)
      if [ "$manager" = twm ]; then
        # twm's window menu (middle button on the root), "Delete", then the window.
        xdotool mousemove 900 700 mousedown 2
        wait_until 5 twm_menu >/dev/null || fail "twm's window menu did not open"
        read -r mx my mw mh <<<"$(twm_menu)"
        # 13 rows; "Delete" is the twelfth.
        xdotool mousemove $(( mx + mw / 2 )) $(( my + mh * 23 / 26 )) sleep 0.3 mouseup 2 sleep 0.3
        xdotool mousemove $(( dx + dw / 2 )) $(( dy + dh / 2 )) sleep 0.2 click 1
      else
        wmctrl -i -c "$dlg"
      fi ;;
  esac
}
# twm's menu: a viewable root child without a name under the pointer.
twm_menu() {
  local m geo
  for m in $(xwininfo -root -children | awk '/\(has no name\)/ {print $1}'); do
    viewable "$m" || continue
    geo=$(window_info "$m" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
      /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF}
      END {if (x <= 900 && x + w > 900 && y <= 700 && y + h > 700 && h > 100) print x, y, w, h}')
    [ -n "$geo" ] && { echo "$geo"; return 0; }
  done
  return 1
}
allows() {  # ACTION: what the manager lets the user do with the dialog
  case $manager in
    none) return 1 ;;
    twm) return 0 ;;  # twm iconifies and deletes any window
    *) xprop -id "$dlg" _NET_WM_ALLOWED_ACTIONS | grep -q "_NET_WM_ACTION_$1" ;;
  esac
}
ways=(esc)
for how in minimise close; do
  open_dialog
  case $how in minimise) a=MINIMIZE ;; close) a=CLOSE ;; esac
  if allows "$a"; then ways+=("$how"); else echo "layout dialog: $manager offers no ${how} for it"; fi
  xdotool key Escape; wait_until 10 dialog_gone || fail "Esc did not end the layout dialog"
  wait_until 10 is_normal "$win" || fail "the main window is $(wm_state "$win") after the dialog"
done
for how in "${ways[@]}"; do
  if [ "$how" = esc ]; then open_dialog look; else open_dialog; fi
  end_dialog "$how"
  wait_until 10 dialog_gone || fail "the layout dialog did not end by $how"
  wait_until 10 is_normal "$win" || fail "after $how the main window is $(wm_state "$win"), not normal"
  expect_frame "$win" "14 1 282 663" "layout dialog ended by $how, main window normal"
done
screenshot after-dialog
stop_quorvane

# 4. "Start Minimized": iconic from the first map; the watcher holds the card.
builtin_ini "$tmp/home/Quorvane.ini" none "StartMinimized=1"
start_quorvane
hinted_iconic() { xprop -id "$win" WM_HINTS | grep -qi 'initial state is iconic'; }
wait_until 10 hinted_iconic || fail "the window does not ask to start iconic: $(xprop -id "$win" WM_HINTS)"
if [ "$manager" = none ]; then
  # Nobody can iconify it, and a window kept unmapped could never be found.
  wait_until 10 viewable "$win" || fail "without a manager the window must still be shown"
  echo "Start Minimized: asked for iconic; no manager to honour it, shown"
else
  state_iconic() { [ "$(wm_state "$win")" = Iconic ]; }
  wait_until 10 state_iconic || fail "the window is $(wm_state "$win"), not Iconic"
  sleep 1
  state_iconic || fail "the window did not stay iconic: $(wm_state "$win")"
  echo "Start Minimized: WM_STATE Iconic"
fi
"$bin/velgor-ctl" set 'Master Playback Volume' 5,5 >/dev/null 2>&1 || true
values_are() { [ "$("$bin/velgor-ctl" get 'Master Playback Volume' | sed -n 's/^ *values=//p')" = 20,20 ]; }
wait_until 20 values_are || fail "the card was not held while minimised"
stop_quorvane
echo "1 passed, 0 failed"
