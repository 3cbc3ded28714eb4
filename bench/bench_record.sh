#!/usr/bin/env bash
# Benchmark, not a test: what recording a meeting costs. In a network namespace of its own,
# rqrecord records while fakesenders plays MEMBERS members talking at once, each one 100 ms frame
# every 100 ms in the codec given, sent to the recorder's port as the tools' copies come; then
# prints the recorder's CPU time and the disk its directory takes, measured and scaled to a
# one-hour meeting of 20 members.
#
# Usage: bench/bench_record.sh [SECONDS [MEMBERS [CODEC]]]     (needs root)
#   SECONDS   how long the members talk (default 60)
#   MEMBERS   members talking at once, 1..20 (default 20)
#   CODEC     gsm, adpcm or pcm (default gsm, the most work to decode)
#   RQ_BENCH_OUT=DIR   where the recording stays (default ./bench-output/record)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-60}
members=${2:-20}
codec=${3:-gsm}
out=${RQ_BENCH_OUT:-$root/bench-output/record}
bash scripts/setup.sh >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target rqrecord fakesenders >/dev/null

rm -rf "$out"
mkdir -p "$out"
ns=rqr$$
ip netns add "$ns"
trap 'ip netns pids "$ns" 2>/dev/null | xargs -r kill -9; ip netns del "$ns" 2>/dev/null || true' EXIT
ip -n "$ns" link set lo up

ip netns exec "$ns" build-bench/recorder/rqrecord "$out" >"$out.log" 2>&1 &
recorder=$!
sleep 1
# fakesenders plays at most 19 members: two of them, each half of the members.
half=$(( (members + 1) / 2 ))
ip netns exec "$ns" build-bench/devtools/fakesenders --count "$half" --first-handle 0 \
  --to 127.0.0.1 --port 55555 --codec "$codec" --seconds "$seconds" >/dev/null &
first=$!
if [ "$members" -gt "$half" ]; then
  ip netns exec "$ns" build-bench/devtools/fakesenders --count $((members - half)) \
    --first-handle "$half" --first-address 127.0.0.100 --to 127.0.0.1 --port 55555 \
    --codec "$codec" --seconds "$seconds" >/dev/null
fi
wait "$first"
sleep 2.5  # the time line is written two seconds behind
read -r utime stime < <(awk '{print $14, $15}' "/proc/$recorder/stat")
kill -TERM "$recorder"
wait "$recorder" || true
tick=$(getconf CLK_TCK)
bytes=$(du -sb "$out" | cut -f1)
wav=$(du -cb "$out"/*.wav | tail -1 | cut -f1)
pcap=$(stat -c %s "$out/capture.pcap")
awk -v s="$seconds" -v m="$members" -v c="$codec" -v u="$utime" -v k="$stime" -v t="$tick" \
  -v b="$bytes" -v w="$wav" -v p="$pcap" 'BEGIN {
  cpu = (u + k) / t
  elapsed = s + 3.5
  printf "recorded %d members talking in %s for %d s (%.1f s of time line)\n", m, c, s, elapsed
  printf "  recorder CPU: %.2f s user+system, %.2f%% of one core\n", cpu, 100 * cpu / elapsed
  printf "  disk: %.1f MB (WAV files %.1f MB, capture %.1f MB)\n", b / 1e6, w / 1e6, p / 1e6
  # One hour of 20 members: WAV files grow with the time line (member files and the mix, 16 kB
  # a second each), the capture and the CPU with the datagrams (members x 10 a second).
  wavHour = w / elapsed * 3600 / (m + 1) * 21
  pcapHour = p / s * 3600 / m * 20
  cpuHour = cpu / s * 3600 / m * 20
  printf "  one hour, 20 members: WAV %.2f GB + capture %.2f GB = %.2f GB; CPU %.0f s (%.1f%% of one core)\n",
    wavHour / 1e9, pcapHour / 1e9, (wavHour + pcapHour) / 1e9, cpuHour, 100 * cpuHour / 3600
}'
tail -1 "$out.log"
