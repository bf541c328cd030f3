#!/usr/bin/env bash
# The benchmarks of `make bench`, in one go:
#  - one objective evaluation (Google Benchmark);
#  - the solve alone, the project's lmdif1 against cminpack's (Google Benchmark), on the
#    sample and on a longer simulated study;
#  - whole runs, paired: `hhinc` and `hhinc --solver cminpack` alternately on the same
#    two studies, medians of wall time, CPU / wall and peak memory of each and the ratio
#    of the medians, against the targets;
#  - how long a machine's worth of runs started at once takes against one alone.
#   bench/run-bench.sh [BUILD_DIR] [PAIRS]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
pairs=${2:-11}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Targets for the whole run with the project's solver.
target_wall_ratio=0.30  # at most this times the wall time with --solver cminpack
target_cpu_wall=1.20    # CPU time at most this times wall time
target_rss_mb=16        # peak resident memory

sample() {  # sample <dir>: a study directory holding the sample moments
  mkdir -p "$1/inputdata/hhinc" "$1/quilloutput/hhinc" "$1/run"
  cp "$root"/data/{age,year,cov,lag,nobs}.txt "$1/inputdata/hhinc/"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

# The longer study: noisy simulated moments whose fit takes about 5200 evaluations (the
# sample's takes about 650).
long_args=(--noise 4 --seed 1)
sample "$work/sample"
"$build/hhinc-sim" "${long_args[@]}" "$work/long" >/dev/null

if [ -x "$build/bench/bench_objective" ]; then
  echo "== objective (Google Benchmark)"
  "$build/bench/bench_objective" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
    --benchmark_filter='Objective' 2>/dev/null | grep -E 'median|Benchmark'
fi

if [ -x "$build/bench/bench_lmdif" ]; then
  echo
  echo "== solve alone from the starting vector (Google Benchmark, median of 5; long: hhinc-sim ${long_args[*]})"
  "$build/bench/bench_lmdif" --study "$work/long" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    2>/dev/null >"$work/solve"
  grep -E 'median|Benchmark' "$work/solve"
  # The ratio of the medians, in milliseconds whatever unit a line shows.
  awk '$1 ~ /_median$/ {
         split($1, p, "/"); study = p[2]; solver = p[3]
         ms = $2 * ($3 == "s" ? 1000 : $3 == "us" ? 0.001 : $3 == "ns" ? 1e-6 : 1)
         t[study "/" solver] = ms; seen[study] = 1
       }
       END {
         for (s in seen) if ((s "/lmdif1") in t && (s "/cminpack") in t) {
           o = t[s "/lmdif1"]; l = t[s "/cminpack"]
           printf "%s: lmdif1 %.1f ms, cminpack %.1f ms, ratio %.3f (x%.2f faster)\n", s, o, l, o / l, l / o
         }
       }' "$work/solve"
fi

# Whole runs in pairs, the order switched every pair so that neither solver always runs
# on a machine the other has just warmed. Each run writes its results afresh into an
# emptied directory: on ext4, rewriting existing files through truncation makes close()
# start their writeback, which costs 20-300 ms on a busy disk and would measure the disk,
# not the run.
echo
echo "== whole runs, $pairs pairs: hhinc and hhinc --solver cminpack alternately (medians)"
printf '%-8s %-9s %9s %9s %9s %12s\n' study solver wall_s cpu_s cpu/wall peak_rss_MB
verdict=0
for study in sample long; do
  : >"$work/own" ; : >"$work/lib"
  own() {
    rm -f "$work/$study/quilloutput/hhinc/"*
    "$build/bench/runstat" -C "$work/$study/run" -o "$work/own" "$build/hhinc"
  }
  lib() {
    rm -f "$work/$study/quilloutput/hhinc/"*
    "$build/bench/runstat" -C "$work/$study/run" -o "$work/lib" "$build/hhinc" --solver cminpack
  }
  for i in $(seq "$pairs"); do
    if [ $((i % 2)) -eq 1 ]; then own; lib; else lib; own; fi
  done
  for s in own lib; do
    eval "${s}_wall=$(awk '{print $1}' "$work/$s" | median)"
    eval "${s}_cpu=$(awk '{print $2}' "$work/$s" | median)"
    eval "${s}_ratio=$(awk '{print $2 / $1}' "$work/$s" | median)"
    eval "${s}_rss=$(awk '{print $3 / 1024}' "$work/$s" | median)"
  done
  printf '%-8s %-9s %9.3f %9.3f %9.2f %12.1f\n' "$study" lmdif1 "$own_wall" "$own_cpu" "$own_ratio" "$own_rss"
  printf '%-8s %-9s %9.3f %9.3f %9.2f %12.1f\n' "$study" cminpack "$lib_wall" "$lib_cpu" "$lib_ratio" "$lib_rss"
  line=$(awk -v ow="$own_wall" -v lw="$lib_wall" -v oc="$own_cpu" -v lc="$lib_cpu" -v ocw="$own_ratio" \
    -v om="$own_rss" -v lm="$lib_rss" -v tw="$target_wall_ratio" -v tc="$target_cpu_wall" -v tm="$target_rss_mb" \
    'BEGIN {
       ok = (ow / lw <= tw) && (ocw <= tc) && (om <= tm)
       printf "%-8s lmdif1 / cminpack: wall %.3f (x%.2f faster), cpu %.3f, peak memory %.2f; targets (wall <= %.2f, cpu/wall <= %.2f, peak <= %g MB): %s\n",
         "", ow / lw, lw / ow, oc / lc, om / lm, tw, tc, tm, ok ? "met" : "MISSED"
       exit !ok
     }') || verdict=1
  echo "$line"
done

# Runs started together: all cores' worth, against one alone.
cores=$(nproc)
many=$cores
[ "$cores" -le 2 ] && many=4
for i in $(seq "$many"); do sample "$work/many$i"; done
together() {  # together <n>: wall seconds for n runs started at once
  local start end
  for i in $(seq "$1"); do rm -f "$work/many$i/quilloutput/hhinc/"*; done
  start=$(date +%s.%N)
  for i in $(seq "$1"); do (cd "$work/many$i/run" && "$build/hhinc" >/dev/null) & done
  wait
  end=$(date +%s.%N)
  echo "$start $end" | awk '{print $2 - $1}'
}
echo
echo "== runs started at once on the sample ($cores cores; median of 5)"
base=1
[ "$cores" -le 2 ] && base=2
t1=$(for _ in 1 2 3 4 5; do together "$base"; done | median)
tn=$(for _ in 1 2 3 4 5; do together "$many"; done | median)
printf '%d at once: %.3f s   %d at once: %.3f s   ratio %.2f\n' "$base" "$t1" "$many" "$tn" \
  "$(echo "$tn $t1" | awk '{print $1 / $2}')"
[ "$verdict" -eq 0 ] || echo "(a whole-run target was missed on this machine now; see above)"
