#!/usr/bin/env bash
# Builds the project twice, plain and with AddressSanitizer + UndefinedBehaviorSanitizer, and runs
# the whole test suite on each build, then runs every fuzz harness briefly. Needs root: the tests
# use private network namespaces.
#
# Every stage runs even when an earlier one failed (a build that fails skips only its own
# tests), and the end says how long each stage took and lists every failure, so one flaky test
# does not hide the rest. The status is 0 only when every stage passed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)

stages=()       # "name|seconds|result"
failures=()     # stages that failed
failed_tests=() # "build directory: test name"

# Runs a stage and keeps its time and result; the stage's own output goes to the terminal.
stage() {
  local name=$1
  shift
  echo "=== $name ==="
  local start=$SECONDS
  "$@"
  local status=$?
  local result=ok
  if [ $status -ne 0 ]; then
    result=FAILED
    failures+=("$name")
  fi
  stages+=("$name|$((SECONDS - start))|$result")
  return $status
}

# The tests of one build; the names of those that failed are kept for the summary.
run_tests() {
  local dir=$1
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
  local status=$?
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ $status -ne 0 ] && [ -s "$log" ]; then
    while IFS= read -r line; do failed_tests+=("$dir: ${line#*:}"); done <"$log"
  fi
  return $status
}

build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=ON "$@" >/dev/null &&
    cmake --build "$dir" -j"$jobs"
}

for variant in plain asan; do
  dir=build-test-$variant
  flags=()
  [ "$variant" = asan ] && flags+=(-DRQ_SANITIZE=ON)
  # A stale list from an earlier run must not be reported as this run's failures.
  rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  if stage "$variant build" build "$dir" "${flags[@]}"; then
    stage "$variant tests" run_tests "$dir"
  else
    stages+=("$variant tests|0|skipped (the build failed)")
  fi
done
# A short run of every fuzz harness on its corpus: each input that ever found a fault is replayed.
stage "fuzz smoke run" bash scripts/fuzz.sh 5

echo
echo "=== summary ==="
for s in "${stages[@]}"; do
  IFS='|' read -r name seconds result <<<"$s"
  printf '%-16s %5d s  %s\n' "$name" "$seconds" "$result"
done
if [ ${#failures[@]} -gt 0 ]; then
  echo
  echo "failed: ${failures[*]}"
  [ ${#failed_tests[@]} -gt 0 ] && printf '  %s\n' "${failed_tests[@]}"
  exit 1
fi
echo "all stages passed"
