#!/usr/bin/env bash
# scripts/deps.sh on a PipeWire desktop, one with pipewire-alsa installed
# (which conflicts with pulseaudio): apt's plan, simulated against a copy of
# this machine's package state in which pipewire-alsa is installed and
# pulseaudio and twm are not, removes nothing, leaves pulseaudio out saying
# why, and still installs the rest. The machine's own state is only read.
#   deps_never_removes_test.sh SOURCE_DIR
set -euo pipefail
root=${1:?usage: deps_never_removes_test.sh SOURCE_DIR}
skip() { echo "skipped: $*"; exit 77; }
command -v apt-get >/dev/null && [ -r /var/lib/dpkg/status ] || skip "not a Debian system"
version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0 2>/dev/null) || skip "libpipewire-0.3-0 is not installed"
stanza=$(apt-cache show "pipewire-alsa=$version" 2>/dev/null) || skip "apt knows no pipewire-alsa $version"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dpkg/updates" "$work/dpkg/info"
# This machine's packages less pulseaudio and twm, plus pipewire-alsa.
awk -v RS= -v ORS='\n\n' '!/^Package: (pulseaudio|twm|pipewire-alsa)\n/' /var/lib/dpkg/status >"$work/dpkg/status"
awk -v RS= 'NR == 1' <<<"$stanza" |
  grep -Ev '^(Filename|Size|MD5sum|SHA256|SHA1|Description-md5|Tag|Homepage|Multi-Arch):' |
  sed '1a Status: install ok installed' >>"$work/dpkg/status"
printf '\n' >>"$work/dpkg/status"
# Simulated even where the script forgot to ask for it.
cat >"$work/apt.conf" <<CONF
Dir::State::status "$work/dpkg/status";
APT::Get::Simulate "true";
Debug::NoLocking "true";
CONF
export DPKG_ADMINDIR=$work/dpkg APT_CONFIG=$work/apt.conf
[ "$(dpkg-query -W -f='${Status}' pipewire-alsa)" = "install ok installed" ] || { echo "the fake state is wrong"; exit 1; }
apt-get -s install pulseaudio 2>&1 | grep -q '^Remv pipewire-alsa' ||
  { echo "in the fake state pulseaudio does not conflict with pipewire-alsa: nothing to show"; exit 1; }

status=0
out=$(bash "$root/scripts/deps.sh" test --simulate 2>&1) || status=$?
echo "$out"
fail=0
[ $status = 0 ] || { echo "FAIL: deps.sh exited with $status"; fail=1; }
if grep -q '^Remv ' <<<"$out"; then echo "FAIL: the plan removes packages"; fail=1; fi
grep -q 'leaving out pulseaudio: installing it would remove pipewire-alsa' <<<"$out" ||
  { echo "FAIL: deps.sh does not say that it leaves out pulseaudio and why"; fail=1; }
grep -q '^Inst twm ' <<<"$out" || { echo "FAIL: the rest (twm) is not installed"; fail=1; }
exit $fail
