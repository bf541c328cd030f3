#!/usr/bin/env bash
# From a household panel to the moments: the reader and the moment builder (Google
# Benchmark, rows per second), then the whole hhinc-moments run on the same size of panel
# for its wall time and peak memory: the CSV by household, the same rows wave after wave
# (sorted by year), and gzip-compressed.
#   bench/run-moments-bench.sh [BUILD_DIR] [HOUSEHOLDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
households=${2:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -x "$build/bench/bench_moments" ]; then
  echo "== reading and building, $households households (Google Benchmark)"
  HHINC_BENCH_HOUSEHOLDS=$households OMP_NUM_THREADS=1 "$build/bench/bench_moments" 2>/dev/null |
    grep -E '^BM_|^Benchmark'
fi

echo
echo "== hhinc-moments, $households households"
"$build/hhinc-sim" --panel "$households" --seed 1 "$work/sim" >/dev/null
rows=$(($(wc -l <"$work/sim/panel.csv") - 1))
echo "($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
for format in csv wave csv.gz; do
  panel=$work/sim/panel.csv
  if [ "$format" = wave ]; then
    (head -1 "$panel"; tail -n +2 "$panel" | sort -t, -k2,2n -s) >"$work/wave.csv"
    panel=$work/wave.csv
  elif [ "$format" = csv.gz ]; then
    rm -f "$work/wave.csv"
    gzip -c "$panel" >"$work/panel.csv.gz"
    panel=$work/panel.csv.gz
  fi
  : >"$work/times"
  for _ in 1 2 3; do
    rm -rf "$work/study"
    /usr/bin/time -f '%e %M' -a -o "$work/times" "$build/hhinc-moments" "$panel" "$work/study" 2>/dev/null
  done
  wall=$(awk '{print $1}' "$work/times" | sort -g | sed -n 2p)
  rss=$(awk '{print $2}' "$work/times" | sort -g | sed -n 2p)
  printf '%-7s %d rows  wall %.2f s (median of 3)  %.2f M rows/s  peak rss %.0f MB (%.0f bytes a household)\n' \
    "$format" "$rows" "$wall" "$(echo "$rows $wall" | awk '{print $1 / $2 / 1e6}')" "$(echo "$rss" | awk '{print $1 / 1024}')" \
    "$(echo "$rss $households" | awk '{print $1 * 1024 / $2}')"
done
