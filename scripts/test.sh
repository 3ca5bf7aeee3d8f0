#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, and a build with clang; then the driver's and the library's tests
# (label "driver") under ThreadSanitizer (tsan-driver), and each fuzz target
# briefly (fuzz). `tsan` runs the whole suite under ThreadSanitizer.
#   scripts/test.sh [normal|asan|tsan|tsan-driver|clang|fuzz]...
#   (default: normal asan clang tsan-driver fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Qt's own allocations at exit are not ours to chase.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:report_destroy_locked=0:halt_on_error=1}

flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(normal asan clang tsan-driver fuzz)
for flavour in "${flavours[@]}"; do
  build=${flavour%-driver}
  only=()
  [ "$build" != "$flavour" ] && only=(-L driver)
  echo "=== $flavour build ==="
  bash scripts/build.sh "$build"
  dir=build; [ "$build" != normal ] && dir=build-$build
  echo "=== $flavour tests ==="
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)" "${only[@]}"
done
