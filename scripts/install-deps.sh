#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: it asks apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libpcap-dev nlohmann-json3-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev
  samba smbclient tcpdump ethtool python3-impacket python3-pandas iproute2 util-linux time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
