#!/usr/bin/env bash
# hhinc-report's clustered errors at register scale, with the household table kept by
# hhinc-moments --panel-cache and without it (the panel parsed and hashed again), one
# run each (with the cache, the median of RUNS runs, 3 unless set), for simulated panels of
# each size given (made under /tmp, removed at the end).
#   [RUNS=3] bench/run-report-scale.sh [BUILD_DIR] [HOUSEHOLDS...]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 2000000)
work=$(mktemp -d /tmp/hhinc-report-scale.XXXXXX)
trap 'rm -rf "$work"' EXIT

. "$(dirname "$0")/measure.sh"
runs=${RUNS:-3}

# median LABEL command...: measure's line of the run of median wall time among $runs.
median() {
  local label=$1
  shift
  for ((i = 1; i <= runs; i++)); do measure "$label" "$@"; done >"$work/runs"
  awk '{ split(substr($0, 42), f, " "); print f[1] "\t" $0 }' "$work/runs" | sort -g | cut -f2- |
    sed -n "$(((runs + 1) / 2))p" | sed "s/\$/  (median of $runs)/"
}

for n in "${sizes[@]}"; do
  study="$work/study-$n"
  echo "== $n households ($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
  "$build/hhinc-sim" --panel "$n" --seed 1 "$study" >/dev/null
  echo "panel: $(du -m "$study/panel.csv" | cut -f1) MB of CSV"
  measure "hhinc-moments --panel-cache" "$build/hhinc-moments" --panel-cache "$study/panel.csv" "$study"
  echo "panel.cache: $(du -m "$study/panel.cache" | cut -f1) MB"
  "$build/hhinc" --solver robust "$study" >/dev/null 2>&1
  median "hhinc-report, panel.cache" "$build/hhinc-report" "$study"
  cp "$study/report/estimates.csv" "$work/cached.csv"
  mv "$study/panel.cache" "$work/aside.cache"
  measure "hhinc-report, panel parsed" "$build/hhinc-report" "$study"
  cmp -s "$work/cached.csv" "$study/report/estimates.csv" ||
    { echo "estimates.csv differs with and without panel.cache" >&2; exit 1; }
  rm -rf "$study" "$work/aside.cache"
done
