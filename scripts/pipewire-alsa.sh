#!/usr/bin/env bash
# PipeWire's ALSA plugins for the tests and benchmarks, without installing
# them: Debian's pipewire-alsa conflicts with pulseaudio, and no package is
# removed to get it. When pipewire-alsa is installed, its own files are used;
# otherwise its package of the installed libpipewire's version is downloaded
# once (apt-get download, into DIR) and unpacked there, and later runs need
# no network.
#   scripts/pipewire-alsa.sh DIR
# Prints the path of an ALSA configuration for ALSA_CONFIG_PATH: the
# system's, plus `pipewire` loaded from those files. Fails with the reason
# on stderr when the plugins cannot be had.
set -euo pipefail
dir=${1:?usage: scripts/pipewire-alsa.sh DIR}
fail() { echo "PipeWire's ALSA plugins: $*" >&2; exit 1; }

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# Tests run in parallel: one of them fetches, the others wait for it.
exec 9>"$dir/.lock"
flock 9

command -v dpkg-query >/dev/null || fail "this is not a Debian system (no dpkg-query)"
system_conf=/usr/share/alsa/alsa.conf
[ -r "$system_conf" ] || fail "alsa-lib's configuration $system_conf is missing"
version=$(dpkg-query -W -f='${Version}' libpipewire-0.3-0 2>/dev/null) ||
  fail "libpipewire-0.3-0 is not installed"

if [ "$(dpkg-query -W -f='${Status} ${Version}' pipewire-alsa 2>/dev/null)" = "install ok installed $version" ]; then
  files=$(dpkg -L pipewire-alsa)
else
  unpacked=$dir/$version
  if [ ! -e "$unpacked/.complete" ]; then
    # The package file's name has the epoch's colon as %3a.
    deb=$(find "$dir" -maxdepth 1 -name "pipewire-alsa_${version//:/%3a}_*.deb" | head -n 1)
    if [ -z "$deb" ]; then
      (cd "$dir" && apt-get download -q "pipewire-alsa=$version" >"$dir/download.log" 2>&1) ||
        fail "cannot download pipewire-alsa $version (no network, or apt's package lists are old: apt-get update): $(tail -n 1 "$dir/download.log")"
      deb=$(find "$dir" -maxdepth 1 -name "pipewire-alsa_${version//:/%3a}_*.deb" | head -n 1)
      [ -n "$deb" ] || fail "apt-get download left no package file in $dir"
    fi
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked" || fail "cannot unpack $deb"
    touch "$unpacked/.complete"
  fi
  files=$(find "$unpacked")
fi

pcm=$(grep '/libasound_module_pcm_pipewire\.so$' <<<"$files" | head -n 1)
ctl=$(grep '/libasound_module_ctl_pipewire\.so$' <<<"$files" | head -n 1)
names=$(grep '/usr/share/alsa/alsa\.conf\.d/50-pipewire\.conf$' <<<"$files" | head -n 1)
[ -n "$pcm" ] && [ -n "$ctl" ] && [ -n "$names" ] || fail "pipewire-alsa $version lacks its plugins or their configuration"

conf=$dir/asound-$version.conf
cat >"$conf.tmp" <<EOF
# The system's ALSA configuration, and PipeWire's plugins from $(dirname "$pcm").
<$system_conf>
pcm_type.pipewire.lib "$pcm"
ctl_type.pipewire.lib "$ctl"
<$names>
EOF
mv "$conf.tmp" "$conf"
echo "$conf"
