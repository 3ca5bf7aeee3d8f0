#!/usr/bin/env bash
# Installs the Debian packages the project needs, the ones that are missing.
# The one list of them is here.
set -euo pipefail

PACKAGES=(
  # build
  g++ make cmake ninja-build pkg-config git
  # libraries
  nlohmann-json3-dev libasound2-dev
  qt6-base-dev libgl-dev libegl-dev libxkbcommon-dev libxcb1-dev
  # tests
  libgtest-dev libgmock-dev xvfb xauth x11-apps x11-utils imagemagick
  openbox xdotool wmctrl strace
  systemd man-db
  # a headless sound server behind the driver's ALSA cards
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  # fuzzing and the clang build flavour
  clang lld libclang-rt-14-dev
  # socket activation and the Debian package
  libsystemd-dev debhelper dpkg-dev fakeroot lintian desktop-file-utils
  # benchmarks and their peers
  libbenchmark-dev libspeexdsp-dev libsamplerate0-dev libsoxr-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
