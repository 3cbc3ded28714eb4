#!/usr/bin/env bash
# Benchmark, not a test: mouth-to-ear delay from host A's microphone to host B's speaker, each
# host a network namespace running korva, the engine and RQaudio (windows on one virtual screen,
# START and STOP clicked with xdotool). A talks with GSM for as many seconds as it has clicks;
# B only listens. Each back end is measured unloaded and beside busy loops (two by default):
#
#   file    A's microphone.wav holds a click each second on a faint noise floor; the click's
#           moment in it and in B's speaker0.wav are put on the wall clock through the
#           recordings' timeline.log.
#   pulse   a PulseAudio server of the script's own with one stereo null sink, "room": A's
#           microphone is the room's left channel (a remapped source of its monitor), into which
#           the script plays the clicks (sink "micA"); B's speaker is the room's right channel
#           (sink "spkB"). One recording of the room's monitor holds both on the server's clock.
#           A's own speaker and B's microphone are null sinks of their own.
#
# Prints, per back end and load, each click's delay, their minimum, median and maximum, and the
# underruns of B's speaker per minute of talk (stretches of 10 ms or more of digital silence
# between the first and the last click B played).
#
# Usage: bench/bench_latency.sh [SYSTEM_BUILD]        (needs root)
#   SYSTEM_BUILD            a build folder whose engine, RQaudio and korva are measured (for
#                           instance an earlier revision's); default: this tree, built in
#                           build-bench. The measuring tools always come from this tree.
#   RQ_BENCH_CLICKS=N       clicks per measurement (default 36)
#   RQ_BENCH_BACKENDS=LIST  default "file pulse"
#   RQ_BENCH_LOADS=LIST     busy loops beside the hosts, default "0 2"
#   RQ_BENCH_OUT=DIR        where the recordings stay (default ./bench-output/latency)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target engine RQaudio korva rqlatency rqwindow >/dev/null

system=$(realpath "${1:-build-bench}")
clicks=${RQ_BENCH_CLICKS:-36}
backends=${RQ_BENCH_BACKENDS:-file pulse}
loads=${RQ_BENCH_LOADS:-0 2}
out=${RQ_BENCH_OUT:-$root/bench-output/latency}
tools=$root/build-bench/devtools
source scripts/hosts.sh

rm -rf "$out"
mkdir -p "$out/install"
for program in engine/engine audio/RQaudio korva/korva; do cp "$system/$program" "$out/install/"; done

pulse_pid=
recorder=
busy=()
latency_cleanup() {
  set +e
  [ -n "$recorder" ] && kill "$recorder" 2>/dev/null
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null; done
  hosts_cleanup
  [ -n "$pulse_pid" ] && kill "$pulse_pid" 2>/dev/null && wait "$pulse_pid" 2>/dev/null
  return 0
}
trap latency_cleanup EXIT

# The sound server: no configuration file, anonymous clients on a socket of its own, HOME and
# the runtime folder in the output so that nothing of the machine's own sound setup is touched.
pulse_start() {
  local dir=$out/pulse
  mkdir -p "$dir/home" "$dir/run"
  chmod 700 "$dir/run"
  HOME=$dir/home XDG_RUNTIME_DIR=$dir/run XDG_CONFIG_HOME=$dir/home/.config PULSE_SERVER= \
    pulseaudio -n --daemonize=no --use-pid-file=no --exit-idle-time=-1 --disallow-exit \
    --log-target=stderr \
    "--load=module-native-protocol-unix socket=$dir/pulse.sock auth-anonymous=1" \
    "--load=module-null-sink sink_name=room rate=8000 format=s16le channels=2 channel_map=front-left,front-right" \
    "--load=module-remap-sink sink_name=micA master=room channels=1 channel_map=mono master_channel_map=front-left remix=no" \
    "--load=module-remap-sink sink_name=spkB master=room channels=1 channel_map=mono master_channel_map=front-right remix=no" \
    "--load=module-remap-source source_name=micAin master=room.monitor channels=1 channel_map=mono master_channel_map=front-left remix=no" \
    "--load=module-null-sink sink_name=spkA rate=8000 format=s16le channels=1" \
    "--load=module-null-sink sink_name=quiet rate=8000 format=s16le channels=1" \
    >"$dir/server.log" 2>&1 &
  pulse_pid=$!
  export PULSE_SERVER=unix:$dir/pulse.sock
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "pulseaudio did not come up:" >&2
  cat "$dir/server.log" >&2
  exit 1
}

# Starts korva on host K with its audio in DIR, the environment words given after X and Y, and
# waits for the tool's window.
start_host() {
  hosts_start "$1" "$out/install" "$2" "$3" "$4" "${@:5}"
}

# Ends both hosts and whatever still runs in them.
stop_hosts() {
  local k pids
  for k in 1 0; do
    hosts_stop "$k"
    unset "hosts_korva[$k]"
    pids=$(ip netns pids "$hosts_prefix$k" 2>/dev/null)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  done
  return 0
}

press() {
  local x y
  read -r _ x y < <("$tools/rqwindow" "$1" | grep "^$2")
  xdotool mousemove "$x" "$y" click 1
}

# One measurement: back end $1 beside $2 busy loops; the results in $out/$1-$2/result.
measure() {
  local backend=$1 load=$2 d=$out/$1-$2 window_a a_env b_env
  mkdir -p "$d/a" "$d/b"
  for ((i = 0; i < load; i++)); do
    sh -c 'while :; do :; done' &
    busy+=($!)
  done
  if [ "$backend" = file ]; then
    # The file plays from the moment A's microphone opens; START comes a few seconds later.
    "$tools/rqlatency" make "$d/a/microphone.wav" $((clicks + 30))
    a_env=(ZEF_AUDIO="file:$d/a")
    b_env=(ZEF_AUDIO="file:$d/b")
  else
    "$tools/rqlatency" make "$d/clicks.wav" $((clicks + 2))
    a_env=(ZEF_AUDIO=pulse PULSE_SERVER="$PULSE_SERVER" PULSE_SOURCE=micAin PULSE_SINK=spkA)
    b_env=(ZEF_AUDIO=pulse PULSE_SERVER="$PULSE_SERVER" PULSE_SOURCE=quiet.monitor PULSE_SINK=spkB)
  fi
  start_host 0 "$d/a" 0 0 "${a_env[@]}"
  window_a=$hosts_window
  start_host 1 "$d/b" 260 0 "${b_env[@]}"
  sleep 2  # B attaches and both tools know each other
  if [ "$backend" = file ]; then
    press "$window_a" start
    sleep $((clicks + 2))
  else
    parec -d room.monitor --rate=8000 --channels=2 --format=s16le --raw >"$d/room.raw" &
    recorder=$!
    press "$window_a" start
    paplay --device=micA "$d/clicks.wav"
    sleep 1
  fi
  press "$window_a" stop
  sleep 1
  if [ -n "$recorder" ]; then
    kill "$recorder"
    wait "$recorder" 2>/dev/null || true
    recorder=
  fi
  stop_hosts
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  busy=()
  if [ "$backend" = file ]; then
    "$tools/rqlatency" measure "$d/a" "$d/b" 0 >"$d/result" || true
  else
    "$tools/rqlatency" room "$d/room.raw" >"$d/result" || true
  fi
}

hosts_create "rql$$" 2 10.89.0
hosts_screen 600x300
case " $backends " in *" pulse "*) pulse_start ;; esac

echo "=== mouth-to-ear, host A's microphone to host B's speaker ($system) ==="
for backend in $backends; do
  for load in $loads; do
    measure "$backend" "$load"
    echo "--- $backend back end, $load busy loops"
    sed 's/^/    /' "$out/$backend-$load/result"
  done
done

echo "=== summary ==="
printf '%-6s %6s %7s %8s %5s %5s %16s\n' "back" "busy" "clicks" "median" "min" "max" \
  "underruns/min"
for backend in $backends; do
  for load in $loads; do
    awk -v b="$backend" -v l="$load" '
      /^clicks/ { gsub(",", ""); n = $2; min = $6; med = $8; max = $10 }
      /^underruns/ { u = $(NF - 2) }
      END { printf "%-6s %6s %7s %8s %5s %5s %16s\n", b, l, n, med, min, max, u }' \
      "$out/$backend-$load/result"
  done
done
echo "(delays in ms; recordings in $out)"
