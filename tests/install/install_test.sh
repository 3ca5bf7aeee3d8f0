#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what lands where, builds
# the examples against the installed package (pkg-config and find_package),
# and runs them against the installed driver.
#   install_test.sh BUILD_DIR SOURCE_DIR
# The install directories come from the environment: BINDIR LIBDIR
# INCLUDEDIR DATADIR MANDIR UNITDIR (relative to the prefix), MIXER (ON when the build has quorvane) and PROJECT_VERSION.
set -euo pipefail
build=$1 src=$2
tmp=$(mktemp -d /tmp/velgor-install-test-XXXXXX)
driver_pid=
cleanup() {
  [ -n "$driver_pid" ] && kill "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
P=$tmp/prefix

cmake --install "$build" --prefix "$P" >"$tmp/install.log" || fail "cmake --install: $(cat "$tmp/install.log")"

# The library: real file, SONAME link, development link, only velgor_* exported.
lib=$P/$LIBDIR
[ -f "$lib/libvelgor.so.1.0.0" ] && [ ! -L "$lib/libvelgor.so.1.0.0" ] || fail "no libvelgor.so.1.0.0"
[ "$(readlink "$lib/libvelgor.so.1")" = libvelgor.so.1.0.0 ] || fail "libvelgor.so.1 is not a link to libvelgor.so.1.0.0"
[ "$(readlink "$lib/libvelgor.so")" = libvelgor.so.1 ] || fail "libvelgor.so is not a link to libvelgor.so.1"
readelf -d "$lib/libvelgor.so.1.0.0" | grep -q 'Library soname: \[libvelgor.so.1\]' || fail "SONAME is not libvelgor.so.1"
others=$(nm -D --defined-only "$lib/libvelgor.so.1" | awk '$2 ~ /^[TDBR]$/ && $3 !~ /^velgor_/ {print $3}')
[ -z "$others" ] || fail "exports beyond velgor_*: $others"

# Everything else, by place.
files=("$INCLUDEDIR/velgor.h" "$LIBDIR/pkgconfig/velgor.pc"
       "$LIBDIR/cmake/Velgor/VelgorConfig.cmake" "$LIBDIR/cmake/Velgor/VelgorConfigVersion.cmake"
       "$LIBDIR/cmake/Velgor/VelgorTargets.cmake"
       "$UNITDIR/velgor-driver.socket" "$UNITDIR/velgor-driver.service")
programs=(velgor-driver velgor-ctl velgor-play)
pages=(man1/velgor-driver.1 man1/velgor-ctl.1 man1/velgor-play.1 man3/velgor.3)
if [ "$MIXER" = ON ]; then
  files+=("$DATADIR/applications/quorvane.desktop" "$DATADIR/icons/hicolor/scalable/apps/quorvane.svg")
  programs+=(quorvane)
  pages+=(man1/quorvane.1)
fi
for f in "${files[@]}"; do
  [ -s "$P/$f" ] || fail "$f not installed"
done
for p in "${programs[@]}"; do
  [ -x "$P/$BINDIR/$p" ] || fail "program $p not installed"
done
for m in "${pages[@]}"; do
  head -1 "$P/$MANDIR/$m" | grep -q '^\.TH ' || fail "manual page $m missing or not a manual page"
  head -1 "$P/$MANDIR/$m" | grep -q "\"velgor $PROJECT_VERSION\"" || fail "manual page $m does not name version $PROJECT_VERSION"
done
version=$(sed -n 's/^#define REQUIRED_DRIVER_VERSION \([0-9]*\)$/\1/p' "$src/include/velgor.h")
grep -q "(default $version)" "$P/$MANDIR/man1/velgor-driver.1" || fail "velgor-driver.1 does not name driver version $version"
grep -q "version ($version)" "$P/$MANDIR/man3/velgor.3" || fail "velgor.3 does not name driver version $version"
! grep -l '@[A-Z_]*@' "$P/$MANDIR"/man*/* || fail "manual pages with placeholders left"
want=$(ls "$src"/driver/cards/*.json | wc -l)
got=$(ls "$P/$DATADIR"/velgor/cards/*.json | wc -l)
[ "$want" = "$got" ] || fail "$got card files installed of $want"
if [ "$MIXER" = ON ]; then
  desktop-file-validate "$P/$DATADIR/applications/quorvane.desktop" || fail "desktop entry is not valid"
fi
# The prefix given at install time, not the configured one, is the one served.
grep -qx "ExecStart=$P/$BINDIR/velgor-driver" "$P/$UNITDIR/velgor-driver.service" ||
  fail "service does not run $P/$BINDIR/velgor-driver: $(grep ExecStart "$P/$UNITDIR/velgor-driver.service")"
grep -qx 'ListenStream=%t/ALSA32\$' "$P/$UNITDIR/velgor-driver.socket" || fail "socket unit listens elsewhere"
# A staged install (DESTDIR, as packages are built) names the final place.
DESTDIR=$tmp/staged cmake --install "$build" --prefix /opt/velgor >"$tmp/staged.log" ||
  fail "staged cmake --install: $(cat "$tmp/staged.log")"
staged_unit=$tmp/staged/opt/velgor/$UNITDIR/velgor-driver.service
grep -qx "ExecStart=/opt/velgor/$BINDIR/velgor-driver" "$staged_unit" ||
  fail "staged service does not run /opt/velgor/$BINDIR/velgor-driver: $(grep ExecStart "$staged_unit")"
# systemd's own check: the program exists, the manual pages named resolve.
if command -v systemd-analyze >/dev/null; then
  mkdir -m 0700 "$tmp/run"
  XDG_RUNTIME_DIR=$tmp/run MANPATH=$P/$MANDIR systemd-analyze --user verify \
    "$P/$UNITDIR/velgor-driver.socket" "$P/$UNITDIR/velgor-driver.service" >"$tmp/verify.log" 2>&1 ||
    fail "systemd-analyze verify refuses the units: $(cat "$tmp/verify.log")"
else
  echo "no systemd-analyze (scripts/deps.sh installs it): the units are not verified"
fi

# The installed programs find their library and the driver its cards by name.
"$P/$BINDIR/velgor-ctl" --help >/dev/null || fail "installed velgor-ctl does not run"
sock=$tmp/ALSA32\$
mkdir "$tmp/rec"
"$P/$BINDIR/velgor-driver" --socket "$sock" --card emu10k1 --clock free --record-dir "$tmp/rec" \
  >"$tmp/driver.log" 2>&1 &
driver_pid=$!
export VELGOR_DEVICE=$sock
for _ in $(seq 100); do
  "$P/$BINDIR/velgor-ctl" cards >"$tmp/cards" 2>/dev/null && break
  kill -0 "$driver_pid" 2>/dev/null || fail "driver ended: $(cat "$tmp/driver.log")"
  sleep 0.1
done
grep -q 'driver: EMU10K1' "$tmp/cards" || fail "the driver did not serve the emu10k1 card: $(cat "$tmp/driver.log")"

# The examples, built both ways out of tree against the prefix.
PKG_CONFIG_PATH=$P/$LIBDIR/pkgconfig make -s -C "$src/examples" O="$tmp/ex-pkgconfig" \
  CFLAGS="-O2 -Wall -Wextra -Werror" >"$tmp/make.log" 2>&1 || fail "examples with pkg-config: $(cat "$tmp/make.log")"
cmake -S "$src/examples" -B "$tmp/ex-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$P" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >"$tmp/cmake.log" 2>&1 &&
  cmake --build "$tmp/ex-cmake" >>"$tmp/cmake.log" 2>&1 || fail "examples with find_package: $(cat "$tmp/cmake.log")"

# Each way: the player plays a tone the card records; the watcher sees a change.
export LD_LIBRARY_PATH=$P/$LIBDIR  # the pkg-config build has no run path
n=0
for way in ex-pkgconfig ex-cmake; do
  n=$((n + 1))
  timeout 30 "$tmp/$way/velgor-tone" 0.25 440 >"$tmp/tone.out" 2>&1 || fail "$way velgor-tone: $(cat "$tmp/tone.out")"
  wav=$(printf '%s/rec/card0-pcm0-%04d.wav' "$tmp" "$n")
  [ -f "$wav" ] || fail "$way: no recording $wav: $(ls "$tmp/rec")"
  # 0.25 s of 48000 Hz stereo 16-bit is 48000 bytes of samples.
  size=$(stat -c %s "$wav")
  [ "$size" -ge 48044 ] || fail "$way: the recording holds $size bytes, not a quarter second"

  # velgor-ctl writes value by value, so the watcher may see a step between.
  value="$((n + 3)),$((n + 7))"
  timeout 30 "$tmp/$way/velgor-watch" "Master Playback Volume" >"$tmp/watch.out" 2>&1 &
  watch_pid=$!
  for _ in $(seq 100); do [ -s "$tmp/watch.out" ] && break; sleep 0.1; done
  "$P/$BINDIR/velgor-ctl" set 'Master Playback Volume' "$value" >/dev/null
  for _ in $(seq 100); do
    grep -qx "Master Playback Volume: $value" "$tmp/watch.out" && break
    kill -0 "$watch_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$watch_pid" 2>/dev/null || fail "$way velgor-watch ended: $(cat "$tmp/watch.out")"
  wait "$watch_pid" 2>/dev/null || true
  grep -qx "Master Playback Volume: $value" "$tmp/watch.out" ||
    fail "$way velgor-watch did not print the change to $value: $(cat "$tmp/watch.out")"
done
echo "installed, examples built with pkg-config and find_package, and run"
