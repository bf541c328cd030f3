#!/usr/bin/env bash
# Size at 5% of the tests of fit on simulated batch panels through the programs: per panel
# hhinc-sim, hhinc-moments, then hhinc --solver robust --weights W for each weighting
# (and, with a model file, that model instead of the batch one: power). One line a panel
# and weighting: seed, weighting, chi-square T/df and p, weighted sum S/mean and p, the
# form reported. Panels run PARALLEL at a time.
#   bench/run-fit-size.sh [BUILD_DIR] [HOUSEHOLDS] [FIRST_SEED] [PANELS] [PARALLEL] [WEIGHTS] [MODEL_FILE]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
households=${2:-20000}
first=${3:-1}
panels=${4:-20}
parallel=${5:-4}
weights=${6:-counts,diagonal}
model=${7:-}
[ -n "$model" ] && model=$(cd "$(dirname "$model")" && pwd)/$(basename "$model")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "# $panels panels of $households households from seed $first, weights $weights${model:+, model $model} (load: $(cut -d' ' -f1-3 /proc/loadavg))"
one() {
  local seed=$1 dir="$work/p$1"
  "$build/hhinc-sim" --panel "$households" --seed "$seed" "$dir" >/dev/null
  "$build/hhinc-moments" "$dir/panel.csv" "$dir" >/dev/null 2>&1
  for w in ${weights//,/ }; do
    OMP_NUM_THREADS=2 "$build/hhinc" --solver robust --weights "$w" ${model:+--model "$model"} "$dir" >/dev/null 2>&1 || true
    python3 - "$seed" "$w" "$dir/quilloutput/hhinc/fit.json" <<'PY'
import json, sys
seed, w, path = sys.argv[1:]
try:
    t = json.load(open(path))["fit_test"]
except Exception as e:
    print(seed, w, "failed", e); sys.exit()
ws = t.get("weighted_sum") or {}
def g(d, k):
    v = d.get(k)
    return float("nan") if v is None else v
print(seed, w, "T/df %.4f p %.4g" % (g(t, "statistic") / t.get("df", 1), g(t, "p_value")),
      "S/mean %.4f p %.4g df %.1f" % (g(ws, "statistic") / g(ws, "mean"), g(ws, "p_value"), g(ws, "df")),
      "reported", t.get("reported"))
PY
  done
  rm -rf "$dir"
}
export -f one
export build households weights model work
seq "$first" $((first + panels - 1)) | xargs -P "$parallel" -I{} bash -c 'one {}'
