#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite four
# times: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a build with clang and a ThreadSanitizer build; then each fuzz
# target briefly (fuzz). Every flavour runs even when one before it failed;
# a table at the end gives each one's tests and time, and the script fails
# when any build or test failed.
#   scripts/test.sh [normal|asan|clang|tsan|fuzz]...
#   (default: normal asan clang tsan fuzz)
# JOBS sets how many tests run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
  case "$arg" in
    normal | asan | clang | tsan | fuzz) ;;
    -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "test.sh: unknown flavour '$arg' (normal, asan, clang, tsan, fuzz)" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh test

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Qt's own allocations at exit are not ours to chase.
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp:report_destroy_locked=0:halt_on_error=1}

flavours=("$@")
[ ${#flavours[@]} -eq 0 ] && flavours=(normal asan clang tsan fuzz)
jobs=${JOBS:-$(nproc)}
results=$(mktemp -d /tmp/velgor-test-XXXXXX)
trap 'rm -rf "$results"' EXIT

# One attribute of the summary element of ctest's JUnit report.
attribute() { sed -n "s/^[[:space:]]*$1=\"\([0-9]*\)\"/\1/p" "$2" | head -1; }

rows=()
failed=0
for flavour in "${flavours[@]}"; do
  start=$SECONDS
  dir=build; [ "$flavour" != normal ] && dir=build-$flavour
  report=$results/$flavour.xml
  echo "=== $flavour build ==="
  if ! bash scripts/build.sh "$flavour"; then
    rows+=("$flavour|-|-|-|$((SECONDS - start))|build failed")
    failed=1
    continue
  fi
  echo "=== $flavour tests ==="
  outcome=ok
  ctest --test-dir "$dir" --output-on-failure --no-tests=error --timeout 600 -j "$jobs" \
    --output-junit "$report" ||
    outcome="tests failed"
  if [ -s "$report" ]; then
    total=$(attribute tests "$report")
    bad=$(attribute failures "$report")
    skipped=$(attribute skipped "$report")
    passed=$((total - bad - skipped))
  else
    # ctest stopped before it ran anything (no tests found, a broken tree).
    passed=0 bad=0 skipped=0
    outcome="ctest failed"
  fi
  [ "$outcome" = ok ] || failed=1
  rows+=("$flavour|$passed|$bad|$skipped|$((SECONDS - start))|$outcome")
done

echo
printf '%-8s %8s %8s %8s %8s  %s\n' flavour passed failed skipped seconds result
for row in "${rows[@]}"; do
  IFS='|' read -r flavour passed bad skipped took outcome <<<"$row"
  printf '%-8s %8s %8s %8s %8s  %s\n' "$flavour" "$passed" "$bad" "$skipped" "$took" "$outcome"
done
exit "$failed"
