#!/usr/bin/env bash
# Size at 5% of hhinc-compare's test of fit of the true (batch) model on simulated batch
# panels: the chi-square form and --bootstrap-test B, panel after panel, and the time of
# one run of --bootstrap-test B for four models on the first panel.
#   bench/run-compare-bootstrap-bench.sh [BUILD_DIR] [HOUSEHOLDS] [PANELS] [B] [JOBS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
households=${2:-40000}
panels=${3:-10}
replicates=${4:-99}
jobs=${5:-8}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/hhinc" --print-model >"$work/batch.toml"
sed 's/^ma_order = 2/ma_order = 1/' "$work/batch.toml" >"$work/ma1.toml"
sed -e 's/shocks = "factors"/shocks = "constant"/' -e '/^tie = /d' "$work/batch.toml" >"$work/constant.toml"
sed -e 's/^rho = "free"/rho = 1.0/' -e 's/^ma_order = 2/ma_order = 1/' "$work/constant.toml" >"$work/rw.toml"

echo "== $panels panels of $households households, --weights diagonal, B = $replicates, --jobs $jobs (load: $(cut -d' ' -f1-3 /proc/loadavg))"
chi=0; boot=0; done_=0
for p in $(seq "$panels"); do
  rm -rf "$work/study"
  "$build/hhinc-sim" --panel "$households" --seed "$p" "$work/study" >/dev/null
  "$build/hhinc-moments" "$work/study/panel.csv" "$work/study" >/dev/null 2>&1
  if [ "$p" -eq 1 ]; then
    /usr/bin/time -f '%e %U %M' -o "$work/time4" "$build/hhinc-compare" --weights diagonal --jobs "$jobs" \
      --bootstrap-test "$replicates" --seed "$p" --out "$work/out4" "$work/study" "$work/batch.toml" "$work/ma1.toml" \
      "$work/constant.toml" "$work/rw.toml" >/dev/null 2>"$work/err" || { st=$?; [ "$st" -eq 5 ] || { cat "$work/err"; exit "$st"; }; }
    read -r wall user rss <"$work/time4"
    echo "four models, --bootstrap-test $replicates: wall $wall s, user $user s, peak rss $((rss / 1024)) MB"
  fi
  "$build/hhinc-compare" --weights diagonal --jobs "$jobs" --bootstrap-test "$replicates" --seed "$p" \
    --out "$work/out" "$work/study" "$work/batch.toml" >/dev/null 2>"$work/err" || { st=$?; [ "$st" -eq 5 ] || { cat "$work/err"; exit "$st"; }; }
  line=$(sed -n 2p "$work/out/models.csv")
  pc=$(echo "$line" | cut -d, -f11); pb=$(echo "$line" | cut -d, -f13); t=$(echo "$line" | cut -d, -f9)
  if [ -z "$pb" ]; then grep -o 'no bootstrap p-values[^;]*' "$work/err" | head -1; exit 1; fi
  done_=$((done_ + 1))
  chi=$((chi + $(awk -v p="$pc" 'BEGIN { print (p < 0.05) }')))
  boot=$((boot + $(awk -v p="$pb" 'BEGIN { print (p < 0.05) }')))
  echo "panel $p: T $t chi-square p $pc bootstrap p $pb"
done
# Binomial 95% intervals (Clopper-Pearson, through the beta quantiles of awk-free python).
python3 - "$done_" "$chi" "$boot" <<'PY'
import sys
from math import comb
n, a, b = map(int, sys.argv[1:])
def cp(k, n):
    def cdf(p, k): return sum(comb(n, i) * p**i * (1 - p)**(n - i) for i in range(k + 1))
    def solve(f):
        lo, hi = 0.0, 1.0
        for _ in range(60):
            mid = (lo + hi) / 2
            lo, hi = (mid, hi) if f(mid) else (lo, mid)
        return lo
    lower = 0.0 if k == 0 else solve(lambda p: 1 - cdf(p, k - 1) < 0.025)
    upper = 1.0 if k == n else solve(lambda p: cdf(p, k) > 0.025)
    return lower, upper
for name, k in (("chi-square", a), ("bootstrap", b)):
    lo, hi = cp(k, n)
    print(f"{name}: rejected {k} of {n} at 5% ({100 * k / n:.1f}%, 95% interval {100 * lo:.1f}-{100 * hi:.1f}%)")
PY
