#!/usr/bin/env bash
# Benchmark, not a test: CPU use of the audio tool RQaudio while idle and while 19 members send
# GSM to it. korva starts the real engine, which starts the real tool (file audio back end, or
# with --pulse the pulse back end on a PulseAudio server of the script's own with an 8000 Hz
# null sink) on a virtual X server of its own, all in a private network namespace. CPU use is
# utime + stime from /proc/PID/stat over the measuring window, printed as % of one core, for the
# tool and, with --pulse, for the server beside it. Goals: idle under 0.5 %, 19 senders under
# 3 % (file) and under 1.5 % (pulse).
#
# Usage: bench/bench_rqaudio.sh [--pulse] [BUILD_DIR]     (default: build; needs root)
#   MEASURE_SECONDS=N   length of each measuring window (default 10)
# Everything the script starts is ended by it, also when it is interrupted.
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  audio=file
  if [ "${1:-}" = "--pulse" ]; then audio=pulse; shift; fi
  cd "$(dirname "$0")/.."
  build=$(realpath -m "${1:-build}")
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target engine RQaudio korva fakesenders >/dev/null
  # The engine binds TCP 5000 and the tool UDP 12567: a network namespace of its own keeps them
  # private. In a process namespace of its own the script is the first process: orphans come
  # to it, and everything left in it ends with it, even when the script is killed.
  exec unshare --net --pid --kill-child --mount-proc "$0" --inside "$build" $$ $audio
fi

build=$2
outer_pid=$3
audio=$4
seconds=${MEASURE_SECONDS:-10}
senders=19
ip link set lo up

work=$(mktemp -d /tmp/rqbench.XXXXXX)
xvfb="" korva="" fakesenders="" server=""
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
  [ -n "$server" ] && kill "$server" 2>/dev/null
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

if [ "$audio" = pulse ]; then
  # A PulseAudio server without a configuration file, nothing of the machine's sound setup read
  # or written, one null sink at the tool's own format (no resampling), reached on a socket in
  # the work folder.
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
    pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
    --log-target=stderr \
    --load="module-native-protocol-unix socket=$work/pulse.sock auth-anonymous=1" \
    --load="module-null-sink rate=8000 format=s16le channels=1" >"$work/pulse.log" 2>&1 &
  server=$!
  for _ in $(seq 150); do
    [ -S "$work/pulse.sock" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if ! [ -S "$work/pulse.sock" ]; then
    echo "bench_rqaudio: the PulseAudio server did not start" >&2
    cat "$work/pulse.log" >&2
    exit 1
  fi
  export ZEF_AUDIO=pulse PULSE_SERVER="unix:$work/pulse.sock"
fi

mkfifo "$work/korva.in"
# An open session: the fake senders send plain datagrams.
"$build/korva/korva" --open <"$work/korva.in" >"$work/korva.log" 2>&1 &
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
ticks() {  # CPU time of process $1 so far, in clock ticks
  [ -r "/proc/$1/stat" ] || { echo "bench_rqaudio: process $1 ended during the run" >&2; return 1; }
  awk '{ print $14 + $15 }' "/proc/$1/stat"
}
eventticks() {  # CPU time so far of the tool's pulse event threads ("threaded-ml"), 0 if none
  local t sum=0
  for t in /proc/"$tool"/task/*; do
    [ "$(cat "$t/comm" 2>/dev/null)" = threaded-ml ] || continue
    sum=$((sum + $(awk '{ print $14 + $15 }' "$t/stat")))
  done
  echo "$sum"
}
percent() {  # percent of one core for $1 ticks over the window
  awk -v d="$1" -v hz="$hz" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * d / hz / s }'
}
measure() {  # sets $tool_cpu, $event_cpu and $server_cpu: percent of one core over the window
  local a b ea eb sa=0 sb=0
  a=$(ticks "$tool") || return 1
  ea=$(eventticks)
  [ -n "$server" ] && { sa=$(ticks "$server") || return 1; }
  sleep "$seconds"
  b=$(ticks "$tool") || return 1
  eb=$(eventticks)
  [ -n "$server" ] && { sb=$(ticks "$server") || return 1; }
  tool_cpu=$(percent $((b - a)))
  event_cpu=$(percent $((eb - ea)))
  server_cpu=$(percent $((sb - sa)))
}

measure
idle=$tool_cpu idle_event=$event_cpu idle_server=$server_cpu

"$build/devtools/fakesenders" --count $senders --seconds $((seconds + 4)) >"$work/senders.log" 2>&1 &
fakesenders=$!
sleep 2  # every stream has started and opened its output port
measure
busy=$tool_cpu busy_event=$event_cpu busy_server=$server_cpu
if [ "$audio" = pulse ]; then
  played=$(PULSE_SERVER="unix:$work/pulse.sock" pactl list sink-inputs | grep -c 'media.name = "speaker' || true)
  goal=1.5
else
  played=$(find "$work/audio" -name 'speaker*.wav' | wc -l)
  goal=3
fi
wait "$fakesenders" || true
fakesenders=""

echo "RQaudio CPU use, $audio audio back end, ${seconds} s windows ($(nproc) cores, CLK_TCK $hz):"
echo "  idle:                   $idle % of one core   (goal: under 0.5 %)"
echo "  receiving $senders senders:   $busy % of one core   (goal: under $goal %; $played of $senders streams played)"
if [ "$audio" = pulse ]; then
  # The share of the client library's event threads (one per process, or one per stream where
  # each stream has a connection of its own).
  [ "$busy_event" != 0.00 ] &&
    echo "  of which its pulse event threads: idle $idle_event %, receiving $senders senders $busy_event %"
  echo "  PulseAudio server beside it: idle $idle_server %, receiving $senders senders $busy_server % of one core"
fi
[ "$played" -eq "$senders" ] || echo "  warning: not every stream reached the tool" >&2
