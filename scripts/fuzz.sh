#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs them side by side, each from
# its seeds in fuzz/corpus/<target> plus what earlier runs found.
#   scripts/fuzz.sh [--runs N | --seconds S] [TARGET...]
# Default: every target for 60 s. Inputs found go to build-fuzz/found/<target>,
# a crashing input to build-fuzz/crashes/, each run's log to build-fuzz/logs/.
# Ends with a line per target (executions, coverage, corpus) and status 1
# when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=(-max_total_time=60)
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) limit=(-runs="$2"); shift 2 ;;
    --seconds) limit=(-max_total_time="$2"); shift 2 ;;
    -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(driver_requests card_file wav_reader settings_reader)
for t in "${targets[@]}"; do
  [ -d "fuzz/corpus/$t" ] || { echo "fuzz.sh: no target $t (fuzz/corpus has: $(ls fuzz/corpus | tr '\n' ' '))" >&2; exit 2; }
done

bash scripts/build.sh fuzz
out=build-fuzz
mkdir -p "$out/logs" "$out/crashes"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/found/$t"
  "$out/bin/$t" "${limit[@]}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$out/crashes/$t-" "$out/found/$t" "fuzz/corpus/$t" > "$out/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  status=ok
  wait "${pids[$i]}" || { status="FAILED (see $out/logs/$t.log)"; failed=1; }
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$t.log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$out/logs/$t.log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9]+[a-zA-Z]*' || true)
  printf '%-16s %s inputs, %s, %s\n' "$t" "${runs:-?}" "${last:-no stats}" "$status"
done
exit $failed
