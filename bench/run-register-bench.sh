#!/usr/bin/env bash
# The bootstrap at register scale: B replicates of a simulated panel of N households on
# J jobs, one run each (panels this size are made under /tmp and removed at the end).
#   bench/run-register-bench.sh [BUILD_DIR] [REPLICATES] [HOUSEHOLDS] [JOBS]
# Prints hhinc-moments' wall time and peak memory, then hhinc-boot's wall, CPU and peak
# memory with the full-sample fit done by hhinc-boot (no fit.json) and reused from
# `hhinc --solver robust`'s fit.json (both reading the panel.cache hhinc-moments
# --panel-cache keeps), checks that both write the same replicates.csv,
# and the phases of one job (bench_replicates).
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
replicates=${2:-1000}
households=${3:-1000000}
jobs=${4:-15}
work=$(mktemp -d /tmp/hhinc-register.XXXXXX)
trap 'rm -rf "$work"' EXIT
study="$work/study"

. "$(dirname "$0")/measure.sh"

echo "== register scale: $replicates replicates of $households households on $jobs jobs ($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
"$build/hhinc-sim" --panel "$households" --seed 1 "$study" >/dev/null
echo "panel: $(du -m "$study/panel.csv" | cut -f1) MB of CSV"
measure "hhinc-moments" "$build/hhinc-moments" "$study/panel.csv" "$study"
# The household table kept beside the moments, which the bootstrap and the report take.
measure "hhinc-moments --panel-cache" "$build/hhinc-moments" --panel-cache "$study/panel.csv" "$study"
measure "hhinc-boot, full-sample fit included" \
  "$build/hhinc-boot" "$study" --replicates "$replicates" --jobs "$jobs" --seed 1 --quiet
cp "$study/bootstrap/replicates.csv" "$work/refit.csv"
measure "hhinc --solver robust (writes fit.json)" "$build/hhinc" --solver robust "$study"
rm -rf "$study/bootstrap"  # else the rerun keeps the rows already there
measure "hhinc-boot, fit.json reused" \
  "$build/hhinc-boot" "$study" --replicates "$replicates" --jobs "$jobs" --seed 1 --quiet
cmp -s "$work/refit.csv" "$study/bootstrap/replicates.csv" ||
  { echo "replicates.csv differs between a refitted and a reused full-sample fit" >&2; exit 1; }
awk -F, 'NR > 1 {n++; s += $4; if ($3 != 0) u++} END {printf "%-40s %7.1f   (%d of %d not converged)\n", "evaluations a replicate", s / n, u, n}' \
  "$study/bootstrap/replicates.csv"
measure "hhinc-report (clustered errors)" "$build/hhinc-report" "$study"
echo
echo "== one job, phase by phase"
"$build/bench/bench_replicates" "$study" 8
