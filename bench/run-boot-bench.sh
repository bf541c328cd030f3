#!/usr/bin/env bash
# The household bootstrap's speed: B replicates of a simulated panel on 1 job and on N
# jobs in one run (median wall of REPEATS runs each), the parallel efficiency
# T1 / (N * TN), the CPU time of both (user + system: whether the work itself grows on N
# jobs, apart from waiting for a processor), their page faults and the load average before
# each run, and one replicate's fit against one hhinc run on the same study.
#   bench/run-boot-bench.sh [BUILD_DIR] [REPLICATES] [HOUSEHOLDS] [JOBS] [REPEATS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
replicates=${2:-100}
households=${3:-5000}
jobs=${4:-8}
repeats=${5:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
wall() {  # wall <command...>: seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.4f\n", $2 - $1}'
}

timed() {  # timed <command...>: "wall cpu faults load" of one run
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  /usr/bin/time -f '%e %U %S %R' -o "$work/time" "$@" >/dev/null 2>&1
  awk -v load="$load" '{printf "%.4f %.4f %d %s\n", $1, $2 + $3, $4, load}' "$work/time"
}

study="$work/study"
"$build/hhinc-sim" --panel "$households" --seed 1 "$study" >/dev/null
"$build/hhinc-moments" "$study/panel.csv" "$study" >/dev/null 2>&1
# The study's own robust fit, as a user runs it first: hhinc-boot takes the full-sample
# estimate from its fit.json instead of fitting again.
"$build/hhinc" --solver robust "$study" >/dev/null
# Each run starts afresh: a rerun of the same plan would keep the replicates already there.
boot() { rm -rf "$study/bootstrap"; "$build/hhinc-boot" "$study" --replicates "$1" --jobs "$2" --seed 1 --quiet; }

echo "== hhinc-boot: $replicates replicates of $households households ($(nproc) processors, load $(cut -d' ' -f1 /proc/loadavg), median of $repeats)"
: >"$work/t1"
: >"$work/tn"
: >"$work/one"
for _ in $(seq "$repeats"); do
  rm -rf "$study/bootstrap"
  timed "$build/hhinc-boot" "$study" --replicates "$replicates" --jobs 1 --seed 1 --quiet >>"$work/t1"
  cp "$study/bootstrap/replicates.csv" "$work/replicates-1.csv"
  rm -rf "$study/bootstrap"
  timed "$build/hhinc-boot" "$study" --replicates "$replicates" --jobs "$jobs" --seed 1 --quiet >>"$work/tn"
  cmp -s "$work/replicates-1.csv" "$study/bootstrap/replicates.csv" ||
    { echo "replicates.csv differs between --jobs 1 and --jobs $jobs" >&2; exit 1; }
  wall boot 1 1 >>"$work/one"  # the panel, the full-sample fit and one replicate
done
t1=$(cut -d' ' -f1 "$work/t1" | median)
tn=$(cut -d' ' -f1 "$work/tn" | median)
c1=$(cut -d' ' -f2 "$work/t1" | median)
cn=$(cut -d' ' -f2 "$work/tn" | median)
one=$(median <"$work/one")
# t1 = setup + B r and one = setup + r: r is one replicate (draw, moments, fit).
read -r rep setup < <(echo "$t1 $one $replicates" | awk '{r = ($1 - $2) / ($3 - 1); print r, $2 - r}')
printf '%-26s %8.3f s\n' "--jobs 1" "$t1" "--jobs $jobs" "$tn"
printf '%-26s %8.3f s   (reading the panel and the full-sample fit)\n' "setup" "$setup"
echo "$t1 $tn $jobs $setup" | awk '{printf "%-26s %8.3f   (T1 / (%d TN), whole runs)\n", "parallel efficiency", $1 / ($3 * $2), $3;
  printf "%-26s %8.3f   (setup taken out of both)\n", "  of the replicates", ($1 - $4) / ($3 * ($2 - $4))}'
echo "$c1 $cn $jobs" | awk '{printf "%-26s %8.3f s on 1 job, %.3f s on %d (%.3f as much)\n", "CPU time", $1, $2, $3, $2 / $1;
  printf "%-26s %8.3f   (T1 / TN by CPU time: what waiting for a processor leaves)\n", "  efficiency by CPU", $1 / $2}'
for f in t1 tn; do
  awk -v what="$([ $f = t1 ] && echo "1 job" || echo "$jobs jobs")" '{w = w " " $1; c = c " " $2; p = p " " $3; l = l " " $4}
    END {printf "  runs on %-17s wall%s s, CPU%s s, faults%s, load%s\n", what, w, c, p, l}' "$work/$f"
done
awk -F, 'NR > 1 {n++; s += $4; if ($3 != 0) u++} END {printf "%-26s %8.1f   (%d of %d not converged)\n", "evaluations a replicate", s / n, u, n}' \
  "$work/replicates-1.csv"
sed -n 's/.*"evaluations": \([0-9]*\).*/\1/p' "$study/bootstrap/plan.json" | head -1 |
  awk '{printf "%-26s %8d\n", "evaluations, full sample", $1}'

if [ -x "$build/bench/bench_shared_cores" ]; then
  echo
  echo "== the machine's own ceiling: the same work alone and $jobs at once, nothing of ours"
  "$build/bench/bench_shared_cores" "$jobs" 7
fi

echo
runs=$(( repeats > 11 ? repeats : 11 ))  # a run is short: more of them
echo "== one replicate against one hhinc run on the same study (median of $runs)"
: >"$work/lm"
: >"$work/rb"
for _ in $(seq "$runs"); do
  (cd "$study/run" && wall "$build/hhinc") >>"$work/lm"
  (cd "$study/run" && wall "$build/hhinc" --solver robust) >>"$work/rb"
done
lm=$(median <"$work/lm")
rb=$(median <"$work/rb")
printf '%-26s %8.3f s\n' "one replicate" "$rep" "hhinc (lmdif1)" "$lm" "hhinc --solver robust" "$rb"
echo "$rep $lm $rb" | awk '{printf "%-26s %8.2f   (against lmdif1), %.2f (against robust)\n", "replicate / hhinc run", $1 / $2, $1 / $3}'
