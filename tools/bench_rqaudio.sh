#!/usr/bin/env bash
# Benchmark: CPU use of RQaudio (file audio back end, under Xvfb, in a private network namespace)
# while idle and while 19 members send GSM to it. Prints "% of one core" for each. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake -S . -B "$build" >/dev/null && cmake --build "$build" -j"$(nproc)" --target engine RQaudio korva fakesenders >/dev/null
work=$(mktemp -d /tmp/rqbench.XXXXXX)
display=$((200 + $$ % 500))
Xvfb :$display -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/inst" "$work/audio"
cp "$build/engine/engine" "$build/audio/RQaudio" "$build/tools/korva" "$build/tools/fakesenders" "$work/inst/"
for _ in $(seq 50); do [ -S /tmp/.X11-unix/X$display ] && break; sleep 0.1; done
export ZEF_PATH="$work/inst" ZEF_AUDIO="file:$work/audio" DISPLAY=:$display WORK="$work"
unshare -n bash -c '
  ip link set lo up
  ticks() { awk "{print \$14+\$15}" /proc/$1/stat; }
  hz=$(getconf CLK_TCK)
  measure() {  # pid seconds -> percent of one core
    local a b; a=$(ticks $1); sleep $2; b=$(ticks $1)
    awk -v d=$((b-a)) -v hz=$hz -v s=$2 "BEGIN { printf \"%.2f\", 100*d/hz/s }"
  }
  { for k in $(seq 2 20); do echo "join 127.0.0.$k"; done
    sleep 3
    pid=$(pgrep -n -x RQaudio)
    echo "RQaudio idle:            $(measure $pid 10) % of one core" >> "$WORK/result"
    "$ZEF_PATH/fakesenders" --count 19 --seconds 13 >/dev/null &
    sleep 1
    echo "RQaudio with 19 senders: $(measure $pid 10) % of one core" >> "$WORK/result"
    wait
    echo quit; } | "$ZEF_PATH/korva" >/dev/null 2>&1
'
cat "$work/result"
