#!/usr/bin/env bash
# Whole-run benchmark: median wall, CPU and peak memory of the estimator on the sample
# data over repeated runs, and how long many runs started at once take against one alone.
#   bench/run-bench.sh [BUILD_DIR] [REPEATS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
repeats=${2:-11}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

study() {  # study <dir>: a study directory holding the sample moments
  mkdir -p "$1/inputdata/hhinc" "$1/quilloutput/hhinc" "$1/run"
  cp "$root"/data/{age,year,cov,lag,nobs}.txt "$1/inputdata/hhinc/"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

if [ -x "$build/bench/bench_objective" ]; then
  echo "== objective (Google Benchmark)"
  "$build/bench/bench_objective" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
    --benchmark_filter='Objective' 2>/dev/null | grep -E 'median|Benchmark'
fi

echo
echo "== one run, $repeats repeats (median)"
study "$work/one"
for env in "" "OMP_NUM_THREADS=1"; do
  : >"$work/times"
  for _ in $(seq "$repeats"); do
    (cd "$work/one/run" && env $env /usr/bin/time -f '%e %U %S %M' -a -o "$work/times" "$build/hhinc" >/dev/null)
  done
  wall=$(awk '{print $1}' "$work/times" | median)
  cpu=$(awk '{print $2 + $3}' "$work/times" | median)
  rss=$(awk '{print $4}' "$work/times" | median)
  printf '%-20s wall %.3f s  cpu %.3f s  cpu/wall %.2f  peak rss %.1f MB\n' "${env:-default}" "$wall" "$cpu" \
    "$(echo "$cpu $wall" | awk '{print $1 / $2}')" "$(echo "$rss" | awk '{print $1 / 1024}')"
done

# Runs started together: all cores' worth, against one alone.
cores=$(nproc)
many=$cores
[ "$cores" -le 2 ] && many=4
for i in $(seq "$many"); do study "$work/many$i"; done
together() {  # together <n>: wall seconds for n runs started at once
  local start end
  start=$(date +%s.%N)
  for i in $(seq "$1"); do (cd "$work/many$i/run" && "$build/hhinc" >/dev/null) & done
  wait
  end=$(date +%s.%N)
  echo "$start $end" | awk '{print $2 - $1}'
}
echo
echo "== runs started at once ($cores cores; median of 5)"
base=1
[ "$cores" -le 2 ] && base=2
t1=$(for _ in 1 2 3 4 5; do together "$base"; done | median)
tn=$(for _ in 1 2 3 4 5; do together "$many"; done | median)
printf '%d at once: %.3f s   %d at once: %.3f s   ratio %.2f\n' "$base" "$t1" "$many" "$tn" \
  "$(echo "$tn $t1" | awk '{print $1 / $2}')"
