#!/usr/bin/env bash
# Installs Debian's Slurm and MUNGE for the one-node test cluster, only when missing.
# The packages' maintainer scripts would start system-wide daemons from /etc/slurm and
# /etc/munge; a policy-rc.d that denies every action keeps them stopped (invoke-rc.d then
# skips the start and reports success). An existing policy-rc.d is left as it is.
set -euo pipefail
packages=(slurm-wlm slurmctld slurmd slurm-client munge)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: installing ${missing[*]} needs root" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\n# temporary: no service starts while the Slurm packages install\nexit 101\n' >"$policy"
  chmod 755 "$policy"
  trap 'rm -f "$policy"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
