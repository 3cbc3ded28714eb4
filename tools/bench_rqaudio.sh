#!/usr/bin/env bash
# Benchmark, not a test: CPU use of the audio tool RQaudio while idle and while 19 members send
# GSM to it. korva starts the real engine, which starts the real tool (file audio back end) on a
# virtual X server of its own, all in a private network namespace. CPU use is utime + stime of
# the tool from /proc/PID/stat over the measuring window, printed as % of one core. Goals: idle
# under 0.5 %, 19 senders under 3 %.
#
# Usage: tools/bench_rqaudio.sh [BUILD_DIR]     (default: build; needs root)
#   MEASURE_SECONDS=N   length of each measuring window (default 10)
# Everything the script starts is ended by it, also when it is interrupted.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  cd "$(dirname "$0")/.."
  build=$(realpath -m "${1:-build}")
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target engine RQaudio korva fakesenders >/dev/null
  # The engine binds TCP 5000 and the tool UDP 12567: a network namespace of its own keeps them
  # private. In a process namespace of its own the script is the first process: orphans come
  # to it, and everything left in it ends with it, even when the script is killed.
  exec unshare --net --pid --kill-child --mount-proc "$0" --inside "$build" $$
fi

build=$2
outer_pid=$3
seconds=${MEASURE_SECONDS:-10}
senders=19
ip link set lo up

work=$(mktemp -d /tmp/rqbench.XXXXXX)
xvfb="" korva="" fakesenders=""
cleanup() {
  set +e
  [ -n "$fakesenders" ] && kill "$fakesenders" 2>/dev/null
  # korva ends the engine, and the engine tells the tool to quit.
  echo quit >&3 2>/dev/null
  exec 3>&-
  if [ -n "$korva" ]; then
    for _ in $(seq 50); do kill -0 "$korva" 2>/dev/null || break; sleep 0.1; done
    for pid in ${engine:-} ${tool:-} "$korva"; do kill -9 "$pid" 2>/dev/null; done
  fi
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A virtual X server on a free display number.
for n in $(seq $((200 + outer_pid % 500)) $((240 + outer_pid % 500))); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb=$!
  for _ in $(seq 100); do
    { [ -S "/tmp/.X11-unix/X$n" ] || ! kill -0 $xvfb 2>/dev/null; } && break
    sleep 0.1
  done
  kill -0 $xvfb 2>/dev/null && [ -S "/tmp/.X11-unix/X$n" ] && break
  xvfb=""
done
[ -n "$xvfb" ] || { echo "bench_rqaudio: no virtual X server could be started" >&2; exit 1; }
export DISPLAY=:$n

# The installation directory holds the engine and the tool; the engine starts the tool with an
# empty argument list, so its audio back end comes from the environment.
mkdir -p "$work/inst" "$work/audio"
ln -s "$build/engine/engine" "$work/inst/engine"
ln -s "$build/audio/RQaudio" "$work/inst/RQaudio"
export ZEF_PATH="$work/inst" ZEF_AUDIO="file:$work/audio"

mkfifo "$work/korva.in"
"$build/tools/korva" <"$work/korva.in" >"$work/korva.log" 2>&1 &
korva=$!
exec 3>"$work/korva.in"

engine="" tool=""
for _ in $(seq 100); do
  engine=$(pgrep -P "$korva" -x engine || true)
  [ -n "$engine" ] && tool=$(pgrep -P "$engine" -x RQaudio || true)
  [ -n "$tool" ] && break
  sleep 0.1
done
if [ -z "$tool" ]; then
  echo "bench_rqaudio: the engine did not start RQaudio" >&2
  cat "$work/korva.log" >&2
  exit 1
fi

# Members 2..20 at 127.0.0.2..127.0.0.20 (handles 1..19), where fakesenders sends from.
for k in $(seq 2 $((senders + 1))); do echo "join 127.0.0.$k" >&3; done
echo "echo ready" >&3
for _ in $(seq 100); do grep -q "echo returned" "$work/korva.log" && break; sleep 0.1; done
sleep 3  # the tool attaches and settles

hz=$(getconf CLK_TCK)
ticks() {  # CPU time of the tool so far, in clock ticks
  [ -r "/proc/$tool/stat" ] || { echo "bench_rqaudio: RQaudio ended during the run" >&2; return 1; }
  awk '{ print $14 + $15 }' "/proc/$tool/stat"
}
measure() {  # percent of one core used by the tool over the window
  local a b
  a=$(ticks) || return 1
  sleep "$seconds"
  b=$(ticks) || return 1
  awk -v d=$((b - a)) -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * d / hz / s }'
}

idle=$(measure)

"$build/tools/fakesenders" --count $senders --seconds $((seconds + 4)) >"$work/senders.log" 2>&1 &
fakesenders=$!
sleep 2  # every stream has started and opened its output port
busy=$(measure)
wait "$fakesenders" || true
fakesenders=""
played=$(find "$work/audio" -name 'speaker*.wav' | wc -l)

echo "RQaudio CPU use, file audio back end, ${seconds} s windows ($(nproc) cores, CLK_TCK $hz):"
echo "  idle:                   $idle % of one core   (goal: under 0.5 %)"
echo "  receiving $senders senders:   $busy % of one core   (goal: under 3 %; $played of $senders streams played)"
[ "$played" -eq "$senders" ] || echo "  warning: not every stream reached the tool" >&2
