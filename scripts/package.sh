#!/usr/bin/env bash
# Builds the Debian packages libvelgor1, libvelgor-dev, velgor-driver,
# velgor-tools and quorvane with dpkg-buildpackage, then runs lintian on them.
#   scripts/package.sh [OUT_DIR]     (default: build-deb/)
# The build runs in a copy of the tree, so nothing lands beside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test
out=$(realpath -m "${1:-build-deb}")
work=$(mktemp -d /tmp/velgor-deb-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/velgor" "$out"
tar --exclude='./build*' --exclude=./.git --exclude=./debian/.debhelper -cf - . |
  tar -xf - -C "$work/velgor"
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
(cd "$work/velgor" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -b -uc -us)
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out"/
ls -1 "$out"/*.deb
echo "=== lintian ==="
lintian --fail-on error "$out"/*.changes
