#!/usr/bin/env bash
# Main job for now: builds the system and runs one host's engine under the framework stand-in in
# a private network namespace. A stand-in media tool, started by the engine as RQaudio, prints the
# member table as the engine announces it while participants join and leave. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)"

install=$(mktemp -d /tmp/rqdemo.XXXXXX)
trap 'rm -rf "$install"' EXIT
cp build-demo/engine/engine "$install/engine"
cp build-demo/tools/zefwatch "$install/RQaudio"   # stand-in media tool
cp build-demo/tools/korva "$install/korva"

echo "=== one host: engine under korva; participants join and leave ==="
export ZEF_PATH="$install"
unshare -n bash -c '
  ip link set lo up
  { sleep 1
    for step in "join 10.0.0.2" "join 10.0.0.3" "leave 10.0.0.2" "join 10.0.0.4" "echo ping" quit; do
      echo "$step"; sleep 0.3
    done; } | "$ZEF_PATH/korva"
'
