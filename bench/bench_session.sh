#!/usr/bin/env bash
# Benchmark, not a test: a session of twenty hosts on this machine, every host sending GSM to
# every other. Each host is a network namespace on one bridge running korva, the engine and
# RQaudio (file back end, all windows on one virtual screen, START clicked with xdotool). Every
# microphone plays a click each second on a faint noise floor.
#
# Prints, per host, the datagrams it sent, those that reached its host (kernel counters) and
# those its tool took in (its reception statistics), and its delivery ratio: taken in against
# what the other hosts sent it. Then the CPU used by all the programs of the session while
# everybody talks (% of one core, from /proc/PID/stat), and the mouth-to-ear delay between hosts
# 1 and 2 in both directions (a click's moment in one microphone against its moment in the other
# host's speaker file, through the recordings' timelines).
#
# The session is held once open (plain datagrams, korva --open) and once sealed (one join code,
# every datagram sealed and opened), on the same hosts one after the other; the CPU of each
# program is printed for both side by side.
#
# Usage: bench/bench_session.sh        (needs root)
#   RQ_BENCH_HOSTS=N      hosts (default 20)
#   RQ_BENCH_SECONDS=N    measuring window while everybody talks (default 20)
#   RQ_BENCH_MODES="..."  the sessions to hold, of "open" and "sealed" (default "open sealed")
#   RQ_BENCH_OUT=DIR      where the recordings stay (default ./bench-output)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh >/dev/null
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" >/dev/null

hosts=${RQ_BENCH_HOSTS:-20}
seconds=${RQ_BENCH_SECONDS:-20}
read -r -a modes <<<"${RQ_BENCH_MODES:-open sealed}"
base=${RQ_BENCH_OUT:-$root/bench-output}
source scripts/hosts.sh

rm -rf "$base"
mkdir -p "$base/install"
for program in engine/engine audio/RQaudio korva/korva; do cp "build-bench/$program" "$base/install/"; done

hosts_create "rqb$$" "$hosts" 10.88.0
for ((k = 0; k < hosts; k++)); do
  ip netns exec "rqb$$$k" nft -f - <<'EOF'
table inet count {
  set sent { type ipv4_addr; size 64; flags dynamic; counter; }
  set got { type ipv4_addr; size 64; flags dynamic; counter; }
  chain input { type filter hook input priority 0; udp dport 12567 update @got { ip saddr }; }
  chain output { type filter hook output priority 0; udp dport 12567 update @sent { ip daddr }; }
}
EOF
done
hosts_screen 1200x1120

# CPU ticks (utime + stime) of the session's programs, by program name: only the processes in
# the session's hosts and its screen, not those of other work on the machine.
ticks() {
  local total=0 pid stat k
  for pid in $(for ((k = 0; k < hosts; k++)); do ip netns pids "rqb$$$k"; done) $hosts_xvfb; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$1" ] || continue
    stat=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    stat=${stat##*) }
    set -- $stat
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
programs=(RQaudio engine korva Xvfb)
hz=$(getconf CLK_TCK)
declare -A cpu  # "mode program" -> % of one core

for mode in "${modes[@]}"; do
  out=$base/$mode
  hosts_code=
  hosts_korva_options=()
  [ "$mode" = open ] && hosts_korva_options=(--open)
  for ((k = 0; k < hosts; k++)); do
    ip netns exec "rqb$$$k" nft flush set inet count sent
    ip netns exec "rqb$$$k" nft flush set inet count got
    mkdir -p "$out/h$k"
    build-bench/devtools/rqlatency make "$out/h$k/microphone.wav" $((seconds + 60))
  done

  echo "=== $mode session: $hosts hosts join and press START (GSM) ==="
  unset window
  declare -a window
  for ((k = 0; k < hosts; k++)); do
    hosts_start "$k" "$base/install" "$out/h$k" $((k % 5 * 240)) $((k / 5 * 280))
    window[$k]=$hosts_window
    read -r _ x y < <(build-bench/devtools/rqwindow "${window[$k]}" | grep '^start')
    xdotool mousemove "$x" "$y" click 1
  done
  echo "  all $hosts sending"

  sleep 3
  unset before_ticks
  declare -A before_ticks
  for p in "${programs[@]}"; do before_ticks[$p]=$(ticks "$p"); done
  sleep "$seconds"
  unset used
  declare -A used
  for p in "${programs[@]}"; do used[$p]=$(($(ticks "$p") - before_ticks[$p])); done

  # Everybody stops; the last datagrams drain before the counters are read.
  for ((k = 0; k < hosts; k++)); do
    read -r _ x y < <(build-bench/devtools/rqwindow "${window[$k]}" | grep '^stop')
    xdotool mousemove "$x" "$y" click 1
  done
  sleep 2
  # Datagrams each host sent to each other host, and those that reached each host.
  unset to
  declare -A to
  unset sent arrived
  declare -a sent arrived
  for ((k = 0; k < hosts; k++)); do
    sent[$k]=0
    while read -r address n; do
      to[$address]=$((${to[$address]:-0} + n))
      sent[$k]=$((sent[k] + n))
    done < <(ip netns exec "rqb$$$k" nft list set inet count sent |
      grep -o '10\.88\.0\.[0-9]* counter packets [0-9]*' | awk '{ print $1, $4 }')
    ip netns exec "rqb$$$k" nft list set inet count got |
      grep -o '10\.88\.0\.[0-9]* counter packets [0-9]*' | awk '{ print $1, $4 }' >"$out/h$k/arrived"
    arrived[$k]=$(awk '{ n += $2 } END { print n + 0 }' "$out/h$k/arrived")
  done
  import -window root "$out/screen.png"
  for ((k = hosts - 1; k >= 0; k--)); do hosts_stop "$k"; done

  echo "=== $mode session: delivery per host ==="
  printf '%-5s %8s %10s %10s %10s %9s  %s\n' host sent "sent to it" arrived taken delivery \
    "not taken (from host: datagrams)"
  worst=1
  for ((r = 0; r < hosts; r++)); do
    expected=${to[10.88.0.$((r + 1))]:-0}
    # Each sender's row counts the datagrams after its first one.
    taken=$(awk -F'\t' 'NF == 6 && $1 ~ /^[0-9]+$/ { n += $2 + 1 } END { print n + 0 }' \
      "$out/h$r/statistics.txt")
    ratio=$(awk -v a="$taken" -v b="$expected" 'BEGIN { printf "%.4f", b ? a / b : 0 }')
    worst=$(awk -v a="$ratio" -v b="$worst" 'BEGIN { print (a < b) ? a : b }')
    # Per sender (member handle k is host k + 1): arrived at the host against taken in by the tool.
    short=$(awk -F'[\t ]' 'FNR == NR { if (NF == 2) { split($1, a, "."); got[a[4] - 1] = $2 }; next }
      NF == 6 && $1 ~ /^[0-9]+$/ { took[$1] = $2 + 1 }
      END { for (h in got) if (got[h] != took[h]) printf "%d:%d ", h + 1, got[h] - took[h] }' \
      "$out/h$r/arrived" "$out/h$r/statistics.txt")
    printf '%-5s %8s %10s %10s %10s %9s  %s\n' "$((r + 1))" "${sent[$r]}" "$expected" \
      "${arrived[$r]}" "$taken" "$ratio" "$short"
  done
  echo "  (sent: datagrams the host sent, to all others; sent to it: what the others sent this"
  echo "   host; arrived: what reached the host; taken: what its tool took in, by its reception"
  echo "   statistics; delivery: taken / sent to it. Lowest: $worst)"

  total=0
  for p in "${programs[@]}"; do
    total=$((total + used[$p]))
    cpu["$mode $p"]=$(awk -v t="${used[$p]}" -v hz="$hz" -v s="$seconds" \
      'BEGIN { printf "%.1f", 100 * t / hz / s }')
  done
  cpu["$mode total"]=$(awk -v t="$total" -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "%.1f", 100 * t / hz / s }')

  echo "=== $mode session: mouth-to-ear delay (click in one microphone to the other host's speaker file) ==="
  echo "  host 1 -> host 2:"
  build-bench/devtools/rqlatency measure "$out/h0" "$out/h1" 0 | sed 's/^/    /'
  echo "  host 2 -> host 1:"
  build-bench/devtools/rqlatency measure "$out/h1" "$out/h0" 1 | sed 's/^/    /'
  echo "Recordings in $out/hN (host N+1); the screen in $out/screen.png."
done

echo "=== CPU over $seconds s while all $hosts talk (% of one core; per host in brackets) ==="
printf '  %-8s' program
for mode in "${modes[@]}"; do printf ' %18s' "$mode"; done
echo
for p in "${programs[@]}" total; do
  printf '  %-8s' "$p"
  for mode in "${modes[@]}"; do
    awk -v c="${cpu["$mode $p"]}" -v n="$hosts" 'BEGIN { printf " %7.1f %% (%5.2f)", c, c / n }'
  done
  echo
done
