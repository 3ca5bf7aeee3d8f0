#!/usr/bin/env bash
# Installs the Debian packages the project needs that are missing, and never
# removes one: a package that cannot be installed without removing another
# (pulseaudio beside a PipeWire desktop's pipewire-alsa, say) is left out,
# with the reason, and the rest are installed. The one list of them is here.
#   scripts/deps.sh [test] [--simulate]
#     (none)      what building and running need (scripts/run.sh)
#     test        also what the tests, benchmarks, fuzzing and packaging need
#                 (scripts/test.sh): among them headless sound servers
#     --simulate  show apt's plan (apt-get -s) and change nothing; needs no root
set -euo pipefail

BUILD=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libasound2-dev libsystemd-dev
  qt6-base-dev libgl-dev libegl-dev libxkbcommon-dev libxcb1-dev
)
TEST=(
  git make libgtest-dev libgmock-dev strace
  # the installed package's tests
  systemd man-db
  # the mixer's window tests: a virtual X server and window managers
  xvfb xauth x11-apps x11-utils imagemagick xdotool wmctrl openbox icewm metacity twm
  # headless sound servers behind the driver's ALSA cards; PipeWire's own
  # ALSA plugins come from scripts/pipewire-alsa.sh, not from pipewire-alsa,
  # which conflicts with pulseaudio
  pulseaudio pulseaudio-utils libasound2-plugins
  pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon
  # aplay, the benchmarks' peer
  alsa-utils
  # fuzzing and the clang build flavour
  clang lld libclang-rt-14-dev
  # the Debian package
  debhelper dpkg-dev fakeroot lintian desktop-file-utils
  # benchmarks and their peers
  libbenchmark-dev libspeexdsp-dev libsamplerate0-dev libsoxr-dev
)

usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }
wanted=("${BUILD[@]}")
simulate=0
for arg in "$@"; do
  case "$arg" in
    test) wanted+=("${TEST[@]}") ;;
    --simulate) simulate=1 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "deps.sh: unknown argument '$arg'" >&2; usage >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ $simulate = 0 ] && [ "$(id -u)" -ne 0 ] && SUDO="sudo"
apt=(apt-get -q -o DPkg::Lock::Timeout=600 --no-install-recommends)
plans() { apt-get -q -s -o Debug::NoLocking=true --no-install-recommends install "$@" >/dev/null 2>&1; }

if [ $simulate = 0 ]; then
  $SUDO apt-get -q -o DPkg::Lock::Timeout=600 update
fi

# All at once when apt can; otherwise each on its own, leaving out those it
# cannot install without a removal.
install=("${missing[@]}")
if ! plans --no-remove "${install[@]}"; then
  install=()
  for p in "${missing[@]}"; do
    if plans --no-remove "$p"; then
      install+=("$p")
      continue
    fi
    removed=$(apt-get -q -s -o Debug::NoLocking=true --no-install-recommends install "$p" 2>/dev/null |
      sed -n 's/^Remv \([^ ]*\).*/\1/p' | tr '\n' ' ' || true)
    if [ -n "$removed" ]; then
      echo "deps.sh: leaving out $p: installing it would remove ${removed% } (the tests that need it skip and say why)" >&2
    else
      why=$(apt-get -q -s -o Debug::NoLocking=true install "$p" 2>&1 | grep '^E:' | head -n 1 || true)
      echo "deps.sh: leaving out $p: apt cannot install it here${why:+ ($why)}" >&2
    fi
  done
  [ ${#install[@]} -eq 0 ] && exit 0
fi

# A sound server's package enables its user units for every user, so on a
# desktop that runs the other server both would claim the session's sound at
# the next login. The tests start their own servers; the user's session keeps
# the server it had, so the units this install enabled are disabled again.
user_units=/etc/systemd/user
sound_units() {
  find "$user_units" -type l \( -name 'pulseaudio*' -o -name 'pipewire*' -o -name 'wireplumber*' \) \
    -printf '%f\n' 2>/dev/null | sort -u
}
enabled_before=$(sound_units)

echo "Installing missing packages: ${install[*]}"
[ $simulate = 1 ] && apt+=(-s -o Debug::NoLocking=true)
$SUDO "${apt[@]}" install -y --no-remove "${install[@]}"

[ $simulate = 1 ] && exit 0
for unit in $(comm -13 <(printf '%s\n' "$enabled_before") <(sound_units)); do
  echo "deps.sh: leaving $unit disabled for users' sessions, as it was (the tests start their own sound servers)"
  if command -v deb-systemd-helper >/dev/null; then
    $SUDO deb-systemd-helper --user disable "$unit" >/dev/null 2>&1 || true
  fi
  $SUDO systemctl --global disable "$unit" >/dev/null 2>&1 || true
done
