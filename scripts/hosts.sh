# Hosts on this one machine for the demo and benchmark scripts (sourced, needs root): network
# namespaces on one bridge, one virtual screen for every host's audio tool, korva started on each
# host, and the removal of all of it however the script ends.
#
#   hosts_create PREFIX N SUBNET   namespaces PREFIX0.. with addresses SUBNET.1.. on a bridge
#   hosts_screen WxH               starts the virtual screen and exports DISPLAY
#   hosts_start K INSTALL DIR X Y  starts korva on host K (host 0 opens the session, the others
#                                  join it) with the file back end in DIR, waits for the tool's
#                                  window, moves it to X,Y; the window's id is in $hosts_window.
#                                  The session is sealed with one join code for all hosts, made
#                                  by the first start, unless hosts_korva_options holds --open
#   hosts_stop K                   ends host K's korva as a user would (SIGTERM) and waits
# Everything is removed when the script exits.

hosts_prefix=
hosts_subnet=
hosts_count=0
hosts_korva=()
hosts_xvfb=
hosts_window=
hosts_korva_options=()  # words for every host's korva, e.g. (--open)
hosts_code=             # the sealed session's join code

hosts_cleanup() {
  set +e
  for pid in "${hosts_korva[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for _ in $(seq 100); do
    alive=0
    for pid in "${hosts_korva[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && break
    sleep 0.1
  done
  for ((k = 0; k < hosts_count; k++)); do
    # Whatever still runs in a host (korva, engine, tool) goes with it.
    pids=$(ip netns pids "$hosts_prefix$k" 2>/dev/null)
    [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
    ip netns del "$hosts_prefix$k" 2>/dev/null
  done
  [ -n "$hosts_prefix" ] && ip link del "${hosts_prefix}br" 2>/dev/null
  [ -n "$hosts_xvfb" ] && kill -TERM "$hosts_xvfb" 2>/dev/null && wait "$hosts_xvfb" 2>/dev/null
  return 0
}
trap hosts_cleanup EXIT
trap 'exit 130' INT TERM

hosts_create() {
  hosts_prefix=$1
  hosts_subnet=$3
  ip link add "${hosts_prefix}br" type bridge
  ip link set "${hosts_prefix}br" up
  for ((k = 0; k < $2; k++)); do
    local ns=$hosts_prefix$k
    ip netns add "$ns"
    hosts_count=$((k + 1))
    ip link add "${hosts_prefix}v$k" type veth peer name eth0 netns "$ns"
    ip link set "${hosts_prefix}v$k" master "${hosts_prefix}br" up
    ip -n "$ns" link set lo up
    ip -n "$ns" link set eth0 up
    ip -n "$ns" addr add "$hosts_subnet.$((k + 1))/24" dev eth0
    ip -n "$ns" route add default dev eth0
  done
}

hosts_screen() {
  local display=
  for n in $(seq 150 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=:$n; break; fi
  done
  Xvfb "$display" -screen 0 "$1x24" -nolisten tcp >/dev/null 2>&1 &
  hosts_xvfb=$!
  for _ in $(seq 100); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done
  export DISPLAY=$display
}

hosts_windows() { xdotool search --onlyvisible --name '^RQaudio$' 2>/dev/null | sort || true; }

hosts_start() {
  local k=$1 install=$2 dir=$3 x=$4 y=$5 before join=()
  shift 5
  before=$(hosts_windows)
  [ "$k" -gt 0 ] && join=(--join "$hosts_subnet.1")
  [ -n "$hosts_code" ] || hosts_code=$("$install/korva" --new-code)
  # Words after X and Y are further environment settings; a later one overrides the file back end
  # or the join code.
  ip netns exec "$hosts_prefix$k" env ZEF_PATH="$install" ZEF_AUDIO="file:$dir" \
    DISPLAY="$DISPLAY" KORVA_CODE="$hosts_code" "$@" "$install/korva" \
    ${hosts_korva_options[@]+"${hosts_korva_options[@]}"} "${join[@]}" >"$dir/korva.log" 2>&1 \
    </dev/null &
  hosts_korva[$k]=$!
  hosts_window=
  for _ in $(seq 300); do
    hosts_window=$(comm -13 <(echo "$before") <(hosts_windows) | head -1)
    [ -n "$hosts_window" ] && break
    sleep 0.1
  done
  if [ -z "$hosts_window" ]; then
    echo "host $((k + 1)): the audio tool's window did not appear" >&2
    cat "$dir/korva.log" >&2
    exit 1
  fi
  xdotool windowmove "$hosts_window" "$x" "$y"
  sleep 0.3
}

hosts_stop() {
  kill -TERM "${hosts_korva[$1]}" 2>/dev/null || true
  wait "${hosts_korva[$1]}" || true
}
