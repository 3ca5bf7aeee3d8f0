#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite four
# times: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a build with clang and a ThreadSanitizer build; then each fuzz
# target briefly (fuzz).
#   scripts/test.sh [normal|asan|clang|tsan|fuzz]...
#   (default: normal asan clang tsan fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh test

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Qt's own allocations at exit are not ours to chase.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:report_destroy_locked=0:halt_on_error=1}

flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(normal asan clang tsan fuzz)
for flavour in "${flavours[@]}"; do
  echo "=== $flavour build ==="
  bash scripts/build.sh "$flavour"
  dir=build; [ "$flavour" != normal ] && dir=build-$flavour
  echo "=== $flavour tests ==="
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j "$(nproc)"
done
