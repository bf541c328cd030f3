#!/usr/bin/env bash
# The estimator's solve (lmdif1) against the robust solve on simulated household panels:
# SEEDS panels each of 3,000, 8,000 and 20,000 households drawn by hhinc-sim --panel,
# their moments by hhinc-moments, both solvers from the estimator's starting vector.
#   bench/robust-panels.sh [BUILD_DIR] [SEEDS] [-- bench_robust options]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
seeds=${2:-12}
shift $(( $# < 2 ? $# : 2 ))
[ "${1:-}" = "--" ] && shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

studies=()
for households in 3000 8000 20000; do
  for seed in $(seq "$seeds"); do
    name="panel-$households-seed$seed"
    "$build/hhinc-sim" --panel "$households" --seed "$seed" "$work/$name.panel" >/dev/null
    "$build/hhinc-moments" "$work/$name.panel/panel.csv" "$work/$name" >/dev/null 2>&1
    studies+=("$work/$name")
  done
done
OMP_NUM_THREADS=1 "$build/bench/bench_robust" --studies "${studies[@]}" "$@"
