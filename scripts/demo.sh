#!/usr/bin/env bash
# The main job: a conference of three hosts on this one machine. Each host is a network namespace
# joined to the others by a veth pair on a bridge, with an address of its own, and runs korva,
# which starts the engine, which starts RQaudio. The tools share one virtual screen and use the
# file back end: each microphone plays a different spoken sentence, and what a host plays for each
# sender is written to a file of its own. The START buttons are clicked with xdotool, every host
# with another codec; after about ten seconds everybody quits and the script prints what each host
# heard from whom. The session is sealed: the hosts join with one join code and their tools seal
# every datagram. Needs root. Results stay in RQ_DEMO_OUT (default ./demo-output).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRQ_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)"

out=${RQ_DEMO_OUT:-$root/demo-output}
talk=${RQ_DEMO_SECONDS:-10}
names=(A B C)
codecs=(GSM ADPCM PCM)
mnemonics=(g a p)
sentences=(
  "Good morning everybody. This is host A, speaking to you in G S M. The weather here is grey, but the coffee is hot and the network is quiet."
  "Hello from host B. My voice reaches you as adaptive differential pulse code modulation, four bits for every sample. Can you all hear me well?"
  "Host C here, with plain sixteen bit samples, every one of them exactly as it was spoken. Let us begin the meeting with the first item on the list."
)
source scripts/hosts.sh

rm -rf "$out"
mkdir -p "$out/install"
for program in engine/engine audio/RQaudio korva/korva; do
  cp "build-demo/$program" "$out/install/"
done

echo "=== microphones: one spoken sentence per host (espeak-ng, 8000 Hz with sox) ==="
for k in 0 1 2; do
  dir=$out/${names[$k]}
  mkdir -p "$dir"
  espeak-ng -v en-us -s 150 -w "$dir/sentence.wav" "${sentences[$k]}"
  sox "$dir/sentence.wav" -r 8000 -c 1 -b 16 "$dir/spoken.wav"
  length=$(soxi -D "$dir/spoken.wav")
  # A faint noise floor, as a real microphone has, under the speech and after it until the end
  # of the call: no stretch of the recording is digital silence or repeats another, so each
  # frame can be found again in what the other hosts heard.
  sox -n -r 8000 -c 1 -b 16 "$dir/floor.wav" synth "$((talk + 15))" pinknoise vol 0.003
  sox -m -v 1 "$dir/spoken.wav" -v 1 "$dir/floor.wav" "$dir/microphone.wav"
  rm "$dir/sentence.wav" "$dir/spoken.wav" "$dir/floor.wav"
  printf '  %s (%.1f s): "%s"\n' "${names[$k]}" "$length" "${sentences[$k]}"
done

echo "=== network: three hosts on a bridge ==="
hosts_create "rqdemo$$" 3 10.77.0
for k in 0 1 2; do echo "  host ${names[$k]}: 10.77.0.$((k + 1))"; done
hosts_screen 700x270

echo "=== session: korva, engine and RQaudio on every host (sealed) ==="
declare -a window
for k in 0 1 2; do
  dir=$out/${names[$k]}
  hosts_start "$k" "$out/install" "$dir" $((k * 240)) 0
  window[$k]=$hosts_window
  grep -h '^korva: \(session opened\|joined\)' "$dir/korva.log" | sed "s/^/  host ${names[$k]}: /"
done
echo "  join code of the session: $hosts_code; every datagram sealed under the session key"

echo "=== every host picks its codec and presses START ==="
for k in 0 1 2; do
  controls=$("build-demo/devtools/rqwindow" "${window[$k]}")
  read -r _ cx cy < <(grep '^codec' <<<"$controls")
  read -r _ sx sy < <(grep '^start' <<<"$controls")
  xdotool mousemove "$cx" "$cy" click 1
  sleep 0.5
  xdotool key "${mnemonics[$k]}"
  sleep 0.3
  xdotool mousemove "$sx" "$sy" click 1
  echo "  host ${names[$k]}: ${codecs[$k]}, START"
done

echo "=== talking for $talk s ==="
sleep "$talk"
import -window root "$out/screenshot.png"

echo "=== everybody quits ==="
for k in 2 1 0; do
  hosts_stop "$k"
  grep -h '^korva: engine ended' "$out/${names[$k]}/korva.log" | sed "s/^/  host ${names[$k]}: /"
done

echo "=== what each host heard ==="
build-demo/devtools/rqreport "A:0:GSM:$out/A" "B:1:ADPCM:$out/B" "C:2:PCM:$out/C"
echo
echo "Recordings (microphone.wav, speakerN.wav for member N), statistics.txt and korva.log per"
echo "host are in $out/A, $out/B and $out/C; the three windows in $out/screenshot.png."
