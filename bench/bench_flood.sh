#!/usr/bin/env bash
# Benchmark, not a test: how well a tool hears one member while a flood of datagrams comes in
# another member's name. Three hosts (network namespaces on one bridge) run korva, the engine and
# RQaudio (file back end, windows on a virtual screen, nobody presses START). From host 3's
# address, fakesenders floods host 1's tool with GSM frames in member 2's name (host 3's own
# handle, so the source address matches it); meanwhile, from host 2's address, fakesenders talks
# to host 1 as member 1: PCM frames of a tone, 10 a second, as a real tool sends them.
#
# Prints what member 1 sent during the flood and how much of it host 1's tool played (sound in
# its speaker1.wav), the datagrams host 1's kernel dropped because the tool's socket was full,
# and host 1's reception statistics (and, where the tool keeps them, its drop counts).
#
# Usage: bench/bench_flood.sh [SYSTEM_BUILD_DIR]     (needs root)
#   SYSTEM_BUILD_DIR   where engine, RQaudio and korva come from (default: build-bench, built
#                      from this tree); e.g. a build of an older revision, for a before/after
#                      comparison. fakesenders always comes from this tree.
#   RQ_FLOOD_RATE=N    flood datagrams a second (default 20000)
#   RQ_FLOOD_SECONDS=N seconds member 1 talks, inside the flood (default 10)
#   RQ_BENCH_OUT=DIR   where the recordings stay (default ./bench-output/flood)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target engine RQaudio korva fakesenders >/dev/null
system=$(realpath "${1:-build-bench}")
rate=${RQ_FLOOD_RATE:-20000}
seconds=${RQ_FLOOD_SECONDS:-10}
out=${RQ_BENCH_OUT:-$root/bench-output/flood}
source scripts/hosts.sh
# The flood comes as plain datagrams in a member's name: an open session, where they reach the
# tool's admission (a sealed one drops them as they arrive).
hosts_korva_options=(--open)

rm -rf "$out"
mkdir -p "$out/install"
for program in engine/engine audio/RQaudio korva/korva; do cp "$system/$program" "$out/install/"; done

ns=rqf$$
hosts_create "$ns" 3 10.89.0
hosts_screen 800x300
for k in 0 1 2; do
  mkdir -p "$out/h$k"
  hosts_start "$k" "$out/install" "$out/h$k" $((k * 260)) 0
done
sleep 2  # every tool knows every member

# Datagrams host 1's kernel dropped because a socket's receive buffer was full.
rcvbuf_errors() { ip netns exec "${ns}0" awk '/^Udp:/ { n++ } /^Udp:/ && n == 2 { print $6 }' /proc/net/snmp; }
dropped_before=$(rcvbuf_errors)

echo "=== flood: $rate GSM datagrams a second in member 2's name, from host 3's address ==="
ip netns exec "${ns}2" build-bench/devtools/fakesenders --first-address 10.89.0.3 --first-handle 2 \
  --to 10.89.0.1 --rate "$rate" --seconds $((seconds + 2)) >"$out/flood.log" 2>&1 &
flood=$!
sleep 1
echo "=== member 1 talks: 10 PCM frames a second for $seconds s, from host 2's address ==="
ip netns exec "${ns}1" build-bench/devtools/fakesenders --first-address 10.89.0.2 --first-handle 1 \
  --to 10.89.0.1 --codec pcm --seconds "$seconds" >"$out/member1.log" 2>&1
wait "$flood" || true
dropped_after=$(rcvbuf_errors)
sleep 1
for k in 2 1 0; do hosts_stop "$k"; done

# Frames of sound host 1 played for member 1: the tone's samples that are not zero, in frames.
speaker=$out/h0/speaker1.wav
sound=0
[ -f "$speaker" ] && sound=$(od -An -v -td2 -j44 -w2 "$speaker" | awk '$1 != 0 { n++ } END { print n + 0 }')
sent=$((seconds * 10))
played=$(((sound + 400) / 800))
flood_sent=$(grep -o '[0-9]* datagram' "$out/flood.log" | grep -o '[0-9]*' || echo "?")

echo
echo "flood datagrams sent:                 $flood_sent"
echo "member 1 frames sent during the flood: $sent"
echo "member 1 frames host 1 played:         $played ($((100 * played / sent)) %)"
echo "host 1 kernel drops (buffer full):     $((dropped_after - dropped_before))"
echo "host 1 statistics (received lost lost% late late%):"
grep -E '^[0-9]+' "$out/h0/statistics.txt" | sed 's/^/  member /' || echo "  (none)"
if [ -f "$out/h0/dropped.txt" ]; then
  echo "host 1 drop counts:"
  sed 's/^/  /' "$out/h0/dropped.txt"
fi
