#!/usr/bin/env bash
# Builds the project twice, plain and with AddressSanitizer + UndefinedBehaviorSanitizer, and runs
# the whole test suite on each build, then runs every fuzz harness briefly. Needs root: the tests
# use private network namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
jobs=$(nproc)
for variant in plain asan; do
  dir=build-test-$variant
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=ON)
  [ "$variant" = asan ] && flags+=(-DRQ_SANITIZE=ON)
  echo "=== $variant build ==="
  cmake -S . -B "$dir" "${flags[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "=== $variant tests ==="
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
done
# A short run of every fuzz harness on its corpus: each input that ever found a fault is replayed.
echo "=== fuzz smoke run ==="
bash tools/fuzz.sh 5
