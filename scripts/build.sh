#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [normal|asan|tsan|clang|fuzz|app]
#     -> build/, build-asan/, build-tsan/, build-clang/, build-fuzz/, build-app/
# app is the programs alone, without tests or benchmarks: what scripts/run.sh
# builds with only what building and running need installed.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-normal}
case "$flavour" in
  normal) dir=build; opts=() ;;
  asan) dir=build-asan; opts=(-DVELGOR_SANITIZE=ON -DVELGOR_BUILD_BENCH=OFF) ;;
  tsan) dir=build-tsan; opts=(-DVELGOR_TSAN=ON -DVELGOR_BUILD_BENCH=OFF) ;;
  clang) dir=build-clang; opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  # libFuzzer targets only, with clang.
  fuzz) dir=build-fuzz; opts=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVELGOR_FUZZ=ON) ;;
  app) dir=build-app; opts=(-DVELGOR_BUILD_TESTS=OFF -DVELGOR_BUILD_BENCH=OFF) ;;
  *) echo "usage: scripts/build.sh [normal|asan|tsan|clang|fuzz|app]" >&2; exit 2 ;;
esac

targets=()
[ "$flavour" = fuzz ] && targets=(--target fuzzers)
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
