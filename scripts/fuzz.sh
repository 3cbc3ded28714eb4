#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on every module) and runs each for a while on its seed corpus.
#
#   bash scripts/fuzz.sh [--merge] SECONDS [HARNESS...]
#
# SECONDS is the time per harness: a few seconds make the smoke run that the test command ends
# with; a campaign runs longer. With --merge, inputs that reached new code are added to the
# committed corpus in tests/fuzz/corpus/<name>/ (minimised by libFuzzer's merge); otherwise the
# corpus is only read. A crash, leak, timeout or broken invariant keeps its input in
# fuzz-findings/ and makes the script fail; add that input to the harness's corpus once the fault
# is mended. Prints, per harness, the executions, their rate and the coverage reached.
set -euo pipefail
cd "$(dirname "$0")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then
  merge=1
  shift
fi
if [ $# -lt 1 ] || ! [[ "$1" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh [--merge] SECONDS [HARNESS...]" >&2
  exit 2
fi
seconds=$1
shift

bash scripts/setup.sh
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_FUZZ=ON \
  -DRQ_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for f in "$build"/tests/fuzz/*_fuzz; do
    [ -x "$f" ] && harnesses+=("$(basename "$f" _fuzz)")
  done
fi

findings=fuzz-findings
mkdir -p "$findings"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
failed=()
summary=()
for name in "${harnesses[@]}"; do
  binary="$build/tests/fuzz/${name}_fuzz"
  corpus="tests/fuzz/corpus/$name"
  if [ ! -x "$binary" ]; then
    echo "no harness $name" >&2
    failed+=("$name")
    continue
  fi
  mkdir -p "$corpus"
  fresh="$logs/$name-new"
  mkdir -p "$fresh"
  log="$logs/$name.log"
  echo "=== fuzzing $name for ${seconds}s"
  # New inputs go to a scratch directory first; the committed corpus is read only.
  if "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/$name-" "$fresh" "$corpus" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$name")
    tail -n 40 "$log"
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)
  added=$(find "$fresh" -type f | wc -l)
  if [ "$merge" = 1 ] && [ "$added" -gt 0 ]; then
    "$binary" -merge=1 "$corpus" "$fresh" >>"$log" 2>&1 || true
  fi
  summary+=("$(printf '%-18s %-6s %12s %10s %8s %8s %6s' "$name" "$status" "${execs:-?}" \
    "${rate:-?}" "${cov:-?}" "${ft:-?}" "$added")")
done

echo
printf '%-18s %-6s %12s %10s %8s %8s %6s\n' harness result executions "exec/s" cov features new
for line in "${summary[@]}"; do echo "$line"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in $findings/)" >&2
  exit 1
fi
