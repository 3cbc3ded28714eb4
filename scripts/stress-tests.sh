#!/usr/bin/env bash
# Runs the whole test command (scripts/test.sh) several times in a row with busy loops beside it,
# as on a shared machine whose other users keep both cores busy:
#
#   bash scripts/stress-tests.sh [RUNS [LOOPS]]
#
# RUNS (default 3) runs, each with LOOPS (default 2) shell loops spinning beside it. Each run's
# output goes to stress-output/run-N.log (RQ_STRESS_OUT changes the directory); the end prints
# every run's stage times and failures. The status is 0 only when every run passed. The loops
# end with the script, however it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
loops=${2:-2}
if ! [[ "$runs" =~ ^[1-9][0-9]*$ && "$loops" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/stress-tests.sh [RUNS [LOOPS]]" >&2
  exit 2
fi
out=${RQ_STRESS_OUT:-stress-output}
mkdir -p "$out"

spinners=()
stop_spinners() {
  [ ${#spinners[@]} -gt 0 ] && kill "${spinners[@]}" 2>/dev/null
  spinners=()
}
trap stop_spinners EXIT
trap 'exit 130' INT TERM
for ((k = 0; k < loops; k++)); do
  sh -c 'while :; do :; done' &
  spinners+=($!)
done
echo "$loops busy loops beside the tests: ${spinners[*]}"

passed=0
reports=()
for ((run = 1; run <= runs; run++)); do
  log="$out/run-$run.log"
  echo "=== run $run of $runs (log: $log) ==="
  start=$SECONDS
  bash scripts/test.sh >"$log" 2>&1
  status=$?
  took=$((SECONDS - start))
  result=passed
  if [ $status -eq 0 ]; then
    passed=$((passed + 1))
  else
    result=FAILED
  fi
  # The test command ends with its own summary: stage times and failures.
  summary=$(sed -n '/^=== summary ===$/,$p' "$log" | tail -n +2)
  reports+=("run $run: $result in ${took} s (load $(cut -d' ' -f1-3 /proc/loadavg))"$'\n'"$summary")
  echo "${reports[-1]}"
done
stop_spinners

echo
echo "=== $passed of $runs runs passed with $loops busy loops beside ==="
for r in "${reports[@]}"; do echo "$r"; done
[ "$passed" -eq "$runs" ]
