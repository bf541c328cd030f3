#!/usr/bin/env bash
# hhinc-moments against a pandas peer (bench/pandas_peer.py, Debian's python3-pandas) on
# one simulated panel in two row orders: by household, and wave after wave (every
# household's row of one year, then the next year's). One run each; the peer's moments
# are checked against hhinc-moments' files first.
#   bench/run-moments-peer.sh [BUILD_DIR] [HOUSEHOLDS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
households=${2:-200000}
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
"$py" -c 'import pandas' 2>/dev/null || { echo "no pandas for $py (apt-get install python3-pandas): peer not run"; exit 0; }
work=$(mktemp -d /tmp/hhinc-peer.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$build/hhinc-sim" --panel "$households" --seed 2 "$work/sim" >/dev/null
mv "$work/sim/panel.csv" "$work/household.csv"
(head -1 "$work/household.csv"; tail -n +2 "$work/household.csv" | sort -t, -k2,2n -s) >"$work/wave.csv"
echo "== hhinc-moments against pandas, $households households ($(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg))"
for order in household wave; do
  /usr/bin/time -f "%e %M" -o "$work/t-ours" "$build/hhinc-moments" "$work/$order.csv" "$work/st-$order" >/dev/null 2>&1
  /usr/bin/time -f "%e %M" -o "$work/t-peer" "$py" "$here/pandas_peer.py" "$work/$order.csv" "$work/peer-$order.txt"
  "$py" - "$work/st-$order/inputdata/hhinc" "$work/peer-$order.txt" <<'PY'
import sys
d = sys.argv[1]
cols = [open(f"{d}/{n}.txt").read().split() for n in ("age", "year", "lag", "nobs", "cov")]
ours = {(int(a), int(y) - 1986, int(l)): (int(c), float(v)) for a, y, l, c, v in zip(*cols)}
for line in open(sys.argv[2]):
    a, y, l, c, v = line.split()
    oc, ov = ours[(int(a), int(y), int(l))]
    if oc != int(c) or abs(float(v) - ov) > 1e-12 * max(1.0, abs(ov)):
        sys.exit(f"the peer's moment {a} {y} {l} differs: {c} {v} against {oc} {ov}")
PY
  read -r ours ours_kb <"$work/t-ours"
  read -r peer peer_kb <"$work/t-peer"
  awk -v o="$order" -v a="$ours" -v b="$peer" -v m="$ours_kb" -v n="$households" \
    'BEGIN {printf "%-10s hhinc-moments %6.2f s (%4.0f bytes a household)   pandas %6.2f s   ratio %5.1f\n", o, a, m * 1024 / n, b, b / a}'
done
