#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [normal|asan|tsan]   -> build/, build-asan/, build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-normal}
case "$flavour" in
  normal) dir=build; opts=() ;;
  asan) dir=build-asan; opts=(-DVELGOR_SANITIZE=ON -DVELGOR_BUILD_BENCH=OFF) ;;
  tsan) dir=build-tsan; opts=(-DVELGOR_TSAN=ON -DVELGOR_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [normal|asan|tsan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
