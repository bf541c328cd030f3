#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, only when some are missing.
set -euo pipefail
packages=(cmake g++ make pkg-config libcminpack-dev libgtest-dev libbenchmark-dev hyperfine time
  clang-14 libclang-rt-14-dev libomp-14-dev libeigen3-dev gnuplot-nox chromium
  libceres-dev libreadstat-dev zlib1g-dev libfast-float-dev nlohmann-json3-dev libssl-dev
  libtomlplusplus-dev libboost-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
