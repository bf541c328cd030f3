#!/usr/bin/env bash
# hhinc-compare of four specifications on a simulated panel: hhinc-sim --panel ->
# hhinc-moments -> hhinc-compare --weights diagonal, wall time and peak memory (median of
# REPEATS runs) with --jobs 1 and --jobs JOBS, and their ratio.
#   bench/run-compare-bench.sh [BUILD_DIR] [HOUSEHOLDS] [JOBS] [REPEATS] [WEIGHTS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
households=${2:-20000}
jobs=${3:-4}
repeats=${4:-5}
weights=${5:-diagonal}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/hhinc-sim" --panel "$households" --seed 1 "$work/study" >/dev/null
"$build/hhinc-moments" "$work/study/panel.csv" "$work/study" >/dev/null 2>&1
"$build/hhinc" --print-model >"$work/batch.toml"
# The batch model, MA(1), constant shock sds, and a random walk with MA(1) and constant sds.
sed 's/^ma_order = 2/ma_order = 1/' "$work/batch.toml" >"$work/ma1.toml"
sed -e 's/shocks = "factors"/shocks = "constant"/' -e '/^tie = /d' "$work/batch.toml" >"$work/constant.toml"
sed -e 's/^rho = "free"/rho = 1.0/' -e 's/^ma_order = 2/ma_order = 1/' "$work/constant.toml" >"$work/rw.toml"

echo "== hhinc-compare, 4 models, $households households, --weights $weights (load: $(cut -d' ' -f1-3 /proc/loadavg))"
declare -A median
for j in 1 "$jobs"; do
  : >"$work/times"
  for _ in $(seq "$repeats"); do
    /usr/bin/time -f '%e %M' -a -o "$work/times" "$build/hhinc-compare" --weights "$weights" --jobs "$j" \
      --out "$work/out" "$work/study" "$work/batch.toml" "$work/ma1.toml" "$work/constant.toml" "$work/rw.toml" \
      >/dev/null 2>"$work/err" || { st=$?; [ "$st" -eq 5 ] || { cat "$work/err"; exit "$st"; }; }
  done
  mid=$(((repeats + 1) / 2))
  wall=$(awk '{print $1}' "$work/times" | sort -g | sed -n "${mid}p")
  rss=$(awk '{print $2}' "$work/times" | sort -g | sed -n "${mid}p")
  median[$j]=$wall
  printf -- '--jobs %-3s wall %.2f s (median of %d)  peak rss %.0f MB\n' "$j" "$wall" "$repeats" "$(echo "$rss" | awk '{print $1 / 1024}')"
done
awk -v a="${median[1]}" -v b="${median[$jobs]}" 'BEGIN { if (b > 0) printf "ratio --jobs 1 / --jobs %s: %.2f\n", "'"$jobs"'", a / b }'
cut -d, -f1,4,6,9-11 "$work/out/models.csv"
