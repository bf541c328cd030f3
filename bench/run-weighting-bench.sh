#!/usr/bin/env bash
# The optimal-weighting fit of a panel of 40,000 households on the batch grid (7912
# moments): bench_weighting's phases (Omega household by household, its factor, the fit,
# the fit test and errors) with peak memory, then whole runs of
# `hhinc --solver robust --weights optimal`, median wall time and peak memory, against
# the target of 10 s.
#   bench/run-weighting-bench.sh [BUILD_DIR] [RUNS] [HOUSEHOLDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
runs=${2:-3}
households=${3:-40000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
target_seconds=10

"$build/hhinc-sim" --panel "$households" --seed 5 "$work/sim" >/dev/null
"$build/hhinc-moments" "$work/sim/panel.csv" "$work/study" >/dev/null
echo "== optimal weighting, $households households, batch grid (load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs)"
"$build/bench/bench_weighting" "$work/study" optimal
for i in $(seq "$runs"); do
  "$build/bench/runstat" -o "$work/runs" "$build/hhinc" --solver robust --weights optimal "$work/study"
done
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
wall=$(awk '{print $1}' "$work/runs" | median)
rss=$(awk '{print $3}' "$work/runs" | median)
failed=$(awk '$4 != 0' "$work/runs" | wc -l)
awk -v m="$wall" -v r="$rss" -v n="$runs" -v t="$target_seconds" -v f="$failed" 'BEGIN {
  printf "hhinc --weights optimal: median wall %.2f s of %d runs, peak %.0f MB (target %d s: %s)%s\n",
         m, n, r / 1024, t, (m <= t ? "met" : "NOT met"), (f > 0 ? "; " f " runs failed" : "")
}'
