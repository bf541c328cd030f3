#!/usr/bin/env bash
# The bootstrap and a Monte Carlo study on a real one-node Slurm cluster of this machine.
#
#   cluster-test.sh [BUILD_DIR]    (as root; `make cluster-test` builds what it needs first)
#
# Installs Slurm and MUNGE when missing (install.sh), starts munged, slurmctld and slurmd
# in a temporary directory (cluster.sh) and then:
#   1. a 4-shard bootstrap array and its combine job give replicates.csv byte for byte as
#      one hhinc-boot process of the same replicates and seed;
#   2. a finished shard resubmitted alone changes no byte of bootstrap/;
#   3. a shard cancelled before it ran is named by the combine job, which fails; the
#      shard resubmitted alone makes the combination whole, again the single run's bytes;
#   3b. a shard cancelled while it runs keeps the replicates it finished in its journal;
#      resubmitted, it fits only the rest, and the combination is the bytes of one process
#      (the reference extended to the larger B);
#   4. a 3-seed Monte Carlo array and its table job give one table whose seed rows are
#      those of the same seed run outside Slurm; a seed rerun changes no byte;
#   5. a model file and diagonal weights passed through a 2-shard array give the bytes
#      of one process with the same --model and --weights.
# The daemons are stopped by their process ids on every way out, and the test fails if a
# process of the cluster is still there afterwards. If the daemons cannot start, it fails
# with their log lines. KEEP=1 keeps the temporary directory.
set -euo pipefail
started=$(date +%s)

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
wait_limit=${CLUSTER_TEST_WAIT:-240}  # seconds for any one wait on the queue

say() { echo "cluster-test: [$(($(date +%s) - started)) s] $*"; }
if [ "$(id -u)" -ne 0 ]; then
  echo "cluster-test: must run as root: the test cluster's daemons run with SlurmUser=root" >&2
  echo "cluster-test: (CI runs it as root; here, try: sudo make cluster-test)" >&2
  exit 1
fi
for p in hhinc-sim hhinc-moments hhinc-boot hhinc-montecarlo; do
  [ -x "$build/$p" ] || { echo "cluster-test: $build/$p missing: run make cluster-test" >&2; exit 1; }
done

bash "$here/install.sh"

work=$(mktemp -d /tmp/hhinc-cluster-test.XXXXXX)
# munged serves its socket only from directories everyone may search.
chmod 0755 "$work"
cluster=$work/cluster
daemon_pids=()

# Every process whose environment names this cluster's slurm.conf: the daemons (started
# with it) and whatever they started, job steps included.
cluster_processes() {
  local f pid
  for f in /proc/[0-9]*/environ; do
    pid=${f#/proc/}
    pid=${pid%/environ}
    [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
    if tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "SLURM_CONF=$cluster/slurm.conf"; then
      echo "$pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")"
    fi
  done
}

show_logs() {
  local f
  for f in "$cluster/log/slurmctld.log" "$cluster/log/slurmd.log" "$cluster/munge/munged.log"; do
    [ -s "$f" ] && { echo "--- last lines of $f"; tail -n 20 "$f"; }
  done
  for f in "$work"/*/slurm/*.out "$work"/mc/slurm/*.out; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 10 "$f"; }
  done
  return 0
} >&2

fail() {
  echo "cluster-test: FAILED: $*" >&2
  [ -f "$cluster/slurm.conf" ] && { SLURM_CONF=$cluster/slurm.conf squeue >&2 2>&1 || true; }
  show_logs
  exit 1
}

cleanup() {
  local status=$? pid left
  trap - EXIT INT TERM HUP
  bash "$here/cluster.sh" stop "$cluster" || true
  # cluster.sh stops by the pid files; a daemon whose file is gone is stopped by the pid
  # seen at start.
  for pid in ${daemon_pids[@]+"${daemon_pids[@]}"}; do
    if [ -e "/proc/$pid" ]; then kill -TERM "$pid" 2>/dev/null || true; sleep 1; kill -KILL "$pid" 2>/dev/null || true; fi
  done
  unset SLURM_CONF
  left=$(cluster_processes)
  if [ -n "$left" ]; then
    echo "cluster-test: FAILED: processes of the test cluster still run:" >&2
    echo "$left" >&2
    status=1
  fi
  if [ "${KEEP:-0}" = 1 ]; then echo "cluster-test: kept $work" >&2; else rm -rf "$work"; fi
  [ $status -eq 0 ] && say "passed in $(($(date +%s) - started)) s; no process of the test cluster left"
  exit $status
}
trap cleanup EXIT
trap 'echo "cluster-test: interrupted" >&2; exit 130' INT
trap 'echo "cluster-test: terminated" >&2; exit 143' TERM HUP

if ! CLUSTER_CPUS=4 bash "$here/cluster.sh" start "$cluster"; then
  echo "cluster-test: FAILED: the cluster did not start (the daemons' log lines are above)" >&2
  exit 1
fi
for f in munge/munged.pid run/slurmctld.pid run/slurmd.pid; do
  daemon_pids+=("$(tr -dc 0-9 <"$cluster/$f")")
done
export SLURM_CONF=$cluster/slurm.conf
export HHINC_BIN=$build

# Waits until none of the jobs is in the queue, then prints each job's (or array task's)
# id, state and exit code, one per line.
wait_jobs() {
  local t=0
  while [ -n "$(squeue -h -j "$(IFS=,; echo "$*")" -o %i 2>/dev/null)" ]; do
    [ $t -lt $((wait_limit * 2)) ] || fail "jobs $* still queued after $wait_limit s"
    sleep 0.5
    t=$((t + 1))
  done
  local j
  for j in "$@"; do
    scontrol show job -o "$j" | sed -n 's/.*JobId=\([0-9]*\) .*JobState=\([A-Z_]*\) .*ExitCode=\([0-9:]*\) .*/\1 \2 \3/p'
  done
}
# Fails unless every job (and array task) completed with status 0.
expect_completed() {
  local states bad
  states=$(wait_jobs "$@")
  [ -n "$states" ] || fail "no record of jobs $*"
  bad=$(awk '$2 != "COMPLETED" || $3 != "0:0"' <<<"$states")
  [ -z "$bad" ] || fail "jobs did not complete: $bad"
}
job_of() { awk -v k="$1" '$1 == k { print $2 }'; }
same_file() { cmp -s "$1" "$2" || fail "$1 and $2 differ"; }

# A small study: 1500 households, simulated once; its moments made into three studies.
say "simulating a panel of 1500 households"
"$build/hhinc-sim" --panel 1500 --seed 3 "$work/panel" >/dev/null
for s in ref a b c m m-ref; do
  "$build/hhinc-moments" "$work/panel/panel.csv" "$work/$s" 2>/dev/null
done
B=16 S=5 N=4

say "single-process bootstrap: $B replicates, seed $S"
"$build/hhinc-boot" "$work/ref" --replicates $B --seed $S --jobs 4 --quiet

say "1. bootstrap as a $N-task array and a combine job"
ids=$("$here/submit-bootstrap.sh" "$work/a" $B $S $N 2>/dev/null)
expect_completed "$(job_of shards <<<"$ids")" "$(job_of combine <<<"$ids")"
same_file "$work/a/bootstrap/replicates.csv" "$work/ref/bootstrap/replicates.csv"
# The plan is the single run's but for the shard count.
sed 's/"shards": 4,/"shards": 1,/' "$work/a/bootstrap/plan.json" >"$work/plan-as-one.json"
same_file "$work/plan-as-one.json" "$work/ref/bootstrap/plan.json"
for i in 0 1 2 3; do [ -s "$work/a/bootstrap/replicates-$i-of-$N.csv" ] || fail "shard $i wrote nothing"; done
say "   replicates.csv is the single run's, byte for byte"

say "2. a finished shard resubmitted alone"
(cd "$work/a/bootstrap" && sha256sum -- *) >"$work/a.sums"
ids=$("$here/submit-bootstrap.sh" "$work/a" $B $S $N --array=2 2>/dev/null)
rerun=$(job_of shards <<<"$ids")
expect_completed "$rerun" "$(job_of combine <<<"$ids")"
grep -q "replicates written to .*replicates-2-of-4.csv" "$work/a/slurm/shard-${rerun}_2.out" || fail "shard 2 did not run again"
(cd "$work/a/bootstrap" && sha256sum -c --quiet "$work/a.sums") || fail "rerunning shard 2 changed bootstrap/"
[ "$(ls "$work/a/bootstrap" | wc -l)" -eq "$(wc -l <"$work/a.sums")" ] || fail "rerunning shard 2 left new files in bootstrap/"
say "   no byte of bootstrap/ changed"

say "3. a shard cancelled before it runs"
ids=$("$here/submit-bootstrap.sh" "$work/b" $B $S $N --hold 2>/dev/null)
shards=$(job_of shards <<<"$ids") combine=$(job_of combine <<<"$ids")
scancel "${shards}_1"
scontrol release "$shards"
scontrol release "$combine"
states=$(wait_jobs "$shards" "$combine")
grep -q "^$combine FAILED 8:0$" <<<"$states" || fail "the combine job did not fail with status 8: $states"
grep -q "shard 1 (missing)" "$work/b/slurm/combine-$combine.out" || fail "the combine job's log does not name shard 1"
[ ! -e "$work/b/bootstrap/replicates.csv" ] || fail "a combination without shard 1 was written"
ids=$("$here/submit-bootstrap.sh" "$work/b" $B $S $N --array=1 2>/dev/null)
expect_completed "$(job_of shards <<<"$ids")" "$(job_of combine <<<"$ids")"
same_file "$work/b/bootstrap/replicates.csv" "$work/ref/bootstrap/replicates.csv"
say "   named by the combine job; resubmitted alone, the single run's bytes"

say "3b. a shard cancelled while it runs"
B2=40
ids=$("$here/submit-bootstrap.sh" "$work/c" $B2 $S 2 2>/dev/null)
shards=$(job_of shards <<<"$ids") combine=$(job_of combine <<<"$ids")
journal=$work/c/bootstrap/replicates-0-of-2.journal
rows_of() { grep -c '^[0-9]' "$1" 2>/dev/null || true; }
t=0
until [ "$(rows_of "$journal")" -ge 3 ] 2>/dev/null; do
  [ $t -lt $((wait_limit * 10)) ] || fail "shard 0 wrote no rows to its journal"
  sleep 0.1
  t=$((t + 1))
done
scancel "${shards}_0"
wait_jobs "$shards" "$combine" >/dev/null
kept=$(rows_of "$journal")
[ "$kept" -ge 3 ] && [ "$kept" -lt $((B2 / 2)) ] || fail "shard 0's journal holds $kept rows, not 3..$((B2 / 2 - 1))"
[ ! -e "$work/c/bootstrap/replicates-0-of-2.csv" ] || fail "the cancelled shard wrote its file"
ids=$("$here/submit-bootstrap.sh" "$work/c" $B2 $S 2 --array=0 2>/dev/null)
rerun=$(job_of shards <<<"$ids")
expect_completed "$rerun" "$(job_of combine <<<"$ids")"
grep -q "($kept kept from an earlier run of this plan" "$work/c/slurm/shard-${rerun}_0.out" ||
  fail "the resubmitted shard did not keep the $kept rows of its journal"
[ ! -e "$journal" ] || fail "the finished shard left its journal"
"$build/hhinc-boot" "$work/ref" --replicates $B2 --seed $S --jobs 4 --quiet  # extends the reference
same_file "$work/c/bootstrap/replicates.csv" "$work/ref/bootstrap/replicates.csv"
say "   $kept replicates kept; resubmitted, the rest fitted, the single run's bytes"

say "4. a Monte Carlo of 3 seeds, 1500 households, 4 bootstrap replicates each"
ids=$("$here/submit-montecarlo.sh" "$work/mc" 3 1500 4 2>/dev/null)
expect_completed "$(job_of seeds <<<"$ids")" "$(job_of table <<<"$ids")"
table=$work/mc/montecarlo.csv
[ "$(head -n 1 "$table")" = "seed,parameter,truth,estimate,error,se_boot,info,replicates,unconverged" ] ||
  fail "the table's header is $(head -n 1 "$table")"
for k in 1 2 3; do
  [ "$(grep -c "^$k," "$table")" -eq 53 ] || fail "the table does not hold 53 rows of seed $k"
done
[ "$(wc -l <"$table")" -eq 160 ] || fail "the table holds $(wc -l <"$table") lines, not 160"
# error = estimate - truth in doubles, as awk computes it from the 17 digits of each.
awk -F, 'NR > 1 && ($8 != 4 || $5 != $4 - $3 || $6 == "") { print; bad = 1 } END { exit bad }' "$table" >&2 ||
  fail "table rows above lack their replicates, error or bootstrap error"
# The same seed run outside Slurm gives the same rows.
SLURM_ARRAY_TASK_ID=2 bash "$here/montecarlo.sbatch" "$work/mc-local" 1500 4 2>/dev/null
"$build/hhinc-montecarlo" --table "$work/mc-local" --seeds 2-2 2>/dev/null
cmp -s <(grep "^2," "$table") <(tail -n +2 "$work/mc-local/montecarlo.csv") || fail "seed 2's rows differ from a run outside Slurm"
(cd "$work/mc" && find . -path ./slurm -prune -o -type f -print0 | sort -z | xargs -0 sha256sum) >"$work/mc.sums"
ids=$("$here/submit-montecarlo.sh" "$work/mc" 3 1500 4 --array=2 2>/dev/null)
expect_completed "$(job_of seeds <<<"$ids")" "$(job_of table <<<"$ids")"
(cd "$work/mc" && sha256sum -c --quiet "$work/mc.sums") || fail "rerunning seed 2 changed the study"
say "   one table of 3 x 53 rows; seed 2 as outside Slurm; rerun, no byte changed"

say "5. a model and a weighting through a 2-shard array"
printf '[persistent]\nshocks = "constant"\n[transitory]\nma_order = 1\nshocks = "constant"\n' >"$work/model.toml"
ids=$("$here/submit-bootstrap.sh" "$work/m" 6 $S 2 --model "$work/model.toml" --weights diagonal 2>/dev/null)
expect_completed "$(job_of shards <<<"$ids")" "$(job_of combine <<<"$ids")"
"$build/hhinc-boot" "$work/m-ref" --replicates 6 --seed $S --jobs 4 --quiet --model "$work/model.toml" --weights diagonal
same_file "$work/m/bootstrap/replicates.csv" "$work/m-ref/bootstrap/replicates.csv"
grep -q '"weighting": "diagonal"' "$work/m/bootstrap/plan.json" || fail "the shards' plan does not record the weighting"
say "   the single run's bytes, the model's parameters, the weighting in the plan"
