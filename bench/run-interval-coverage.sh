#!/usr/bin/env bash
# Coverage of the bootstrap's 95% intervals by Monte Carlo: PANELS panels of HOUSEHOLDS
# households simulated from the batch model (seeds 1001..1000+PANELS), each bootstrapped
# with B replicates and --studentized (seed k), and for each method of intervals.csv
# the share of panels whose interval holds the truth, for the main parameters; with the
# estimates' mean bias in units of their spread over panels.
#   bench/run-interval-coverage.sh [BUILD_DIR] [PANELS] [HOUSEHOLDS] [B] [JOBS]
# Fixed seeds: the same arguments give the same table. With 40 panels a share's binomial
# sd at 0.95 is 0.034: 0.88 and below is a miss beyond two sds.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
panels=${2:-40}
households=${3:-8000}
replicates=${4:-99}
jobs=${5:-8}
work=${KEEP_DIR:-$(mktemp -d)}
mkdir -p "$work"
[ -n "${KEEP_DIR:-}" ] || trap 'rm -rf "$work"' EXIT
params="rho theta1 theta2 b0 sdeta1 sdeps1"

echo "== interval coverage: $panels panels of $households households, B = $replicates, $jobs jobs ($(nproc) processors, load $(cut -d' ' -f1 /proc/loadavg))"
: >"$work/all.csv"
for k in $(seq 1 "$panels"); do
  s="$work/seed-$k"
  if [ ! -f "$s/bootstrap/intervals.csv" ]; then
    "$build/hhinc-sim" --panel "$households" --seed $((1000 + k)) --force "$s" >/dev/null
    "$build/hhinc-moments" "$s/panel.csv" "$s" >/dev/null 2>&1
    "$build/hhinc-boot" "$s" --replicates "$replicates" --seed "$k" --jobs "$jobs" --studentized --quiet
  fi
  # The truth by name: truth.txt holds the batch model's parameters in the rows' order.
  head -1 "$s/bootstrap/replicates.csv" | tr ',' '\n' | tail -n +5 | paste -d' ' - "$s/truth.txt" >"$s/truth-named.txt"
  awk -v k="$k" 'NR == FNR { t[$1] = $2 < 0 && ($1 ~ /^sd/) ? -$2 : $2; next }
       FNR > 1 { split($0, f, ","); if (f[1] in t) print k "," $0 "," t[f[1]] }' "$s/truth-named.txt" FS=' ' \
    "$s/bootstrap/intervals.csv" >>"$work/all.csv"
done
awk -F, -v want="$params" -v panels="$panels" '
  BEGIN { n = split(want, p, " "); for (i = 1; i <= n; ++i) use[p[i]] = 1 }
  $2 in use {
    key = $2 SUBSEP $4; seen[$4] = 1
    if ($6 != "" && $7 != "") { given[key]++; if ($6 <= $9 && $9 <= $7) cover[key]++ }
    if ($4 == "percentile") { est[$2] += $3; est2[$2] += $3 * $3; truth[$2] = $9 }
  }
  END {
    printf "%-26s", "method"; for (i = 1; i <= n; ++i) printf " %8s", p[i]; printf "\n"
    split("percentile bias_corrected_percentile bias_corrected_normal clustered studentized", m, " ")
    for (j = 1; j <= 5; ++j) {
      if (!(m[j] in seen)) continue
      printf "%-26s", m[j]
      for (i = 1; i <= n; ++i) { key = p[i] SUBSEP m[j]; printf " %8s", given[key] ? sprintf("%d/%d", cover[key], given[key]) : "-" }
      printf "\n"
    }
    printf "%-26s", "bias / sd over panels"
    for (i = 1; i <= n; ++i) {
      mean = est[p[i]] / panels; sd = sqrt((est2[p[i]] - panels * mean * mean) / (panels - 1))
      printf " %8.2f", (sd > 0 ? (mean - truth[p[i]]) / sd : 0)
    }
    printf "\n"
  }' "$work/all.csv"
