# Shared by the end-to-end scripts (sourced).

# Settings for every channel of the built-in card (channels 1-6 stereo), so
# that no message stops the start: all at 20, Master locked, MUTED off.
#   builtin_ini FILE MUTED [EXTRA_LINE]...
builtin_ini() {
  local file=$1 muted=$2 ch
  shift 2
  {
    echo "[Quorvane]"
    for ch in Master PCM CD Line Aux Video 'PC Speaker' Phone Mic; do
      echo "$ch Playback Switch=$([ "$ch" = "$muted" ] && echo 1 || echo 0)"
      echo "$ch Playback Volume=20"
      case $ch in Master|PCM|CD|Line|Aux|Video)
        echo "$ch Playback Volume2=20"
        echo "$ch Playback Volume lock=$([ "$ch" = Master ] && echo 1 || echo 0)" ;;
      esac
    done
    printf '%s\n' "$@"
  } >"$file"
}

# Starts Xvfb (1024x768) on a display it picks itself and exports DISPLAY;
# its pid goes to $xvfb. Asking the server for a free display avoids the race
# of two scripts choosing the same number from the lock files. The server
# keeps its screen in a file beside LOG, which screen_png reads.
#   start_xvfb LOG
start_xvfb() {
  local log=$1 dpy
  xvfb_screen=$(dirname "$log")/screen
  mkdir -p "$xvfb_screen"
  exec 3<> <(:)
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -fbdir "$xvfb_screen" >"$log" 2>&1 &
  xvfb=$!
  read -r -t 20 dpy <&3 || { exec 3<&-; echo "Xvfb did not start: $(cat "$log")"; return 1; }
  exec 3<&-
  export DISPLAY=:$dpy
}

# The screen as a user sees it, as a PNG: the server's own picture of the
# screen, the pointer included. `xwd -root` is not: it left the layout
# dialog black, or showed the window beneath it, where the screen showed the
# dialog painted.
#   screen_png FILE [CROP]    CROP: WxH+X+Y
screen_png() {
  convert "xwd:$xvfb_screen/Xvfb_screen0" ${2:+-crop "$2" +repage} "$1"
}

# xwininfo of window $1, with its options after. An empty id is refused:
# xwininfo would wait for a click on the window to describe, and a window
# that went away between two lookups left the test waiting for ever.
window_info() {
  [ -n "$1" ] || { echo "window_info: no window" >&2; return 1; }
  xwininfo -id "$@"
}

# Ends the quorvane of $qv with SIGTERM; a status other than 0 fails the test.
stop_quorvane() {
  kill -TERM "$qv"
  local rc=0
  wait "$qv" || rc=$?
  qv=""
  [ "$rc" -eq 0 ] || fail "quorvane ended with status $rc after SIGTERM"
}

# Polls `cmd...` every 0.1 s for at most SECONDS.
wait_until() {  # SECONDS CMD...
  local limit=$(( $1 * 10 )) i; shift
  for i in $(seq "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

# A private runtime directory and working directory under $tmp, and a
# velgor-driver on a private socket there (its pid in $drv), answering.
start_driver() {
  mkdir -m 700 "$tmp/run" "$tmp/home"
  export XDG_RUNTIME_DIR=$tmp/run VELGOR_DEVICE=$tmp/ALSA32\$
  unset QT_QPA_PLATFORM
  "$bin/velgor-driver" --socket "$VELGOR_DEVICE" >"$tmp/driver.log" 2>&1 &
  drv=$!
  wait_until 10 "$bin/velgor-ctl" cards >/dev/null 2>&1 || fail "velgor-driver did not answer"
}
