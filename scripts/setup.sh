#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, test and run. Idempotent: asks apt only
# when something is missing.
set -euo pipefail
packages=(g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev iproute2 procps
  clang libclang-rt-14-dev
  libgsm1-dev libpulse-dev pulseaudio libmotif-dev libxt-dev libx11-dev
  xvfb xdotool x11-utils imagemagick xfonts-base xfonts-75dpi xfonts-100dpi
  nftables espeak-ng sox python3 libsodium-dev tshark
  dpkg-dev mandoc)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
