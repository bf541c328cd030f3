#!/usr/bin/env bash
# Submits a Monte Carlo study to Slurm: an array of K seeds, each a simulated panel of H
# households estimated and, with B > 0, bootstrapped with B replicates; then a table job
# that runs once every seed has ended and writes MC_DIR/montecarlo.csv.
#
#   submit-montecarlo.sh MC_DIR K H B [--model FILE] [--weights W] [sbatch options] [-- hhinc-sim options]
#
# --model FILE and --weights W go to every seed's estimate and bootstrap.
# The sbatch options go to both jobs, so --array=k reruns seed k alone (with a new table
# job). Prints "seeds JOBID" and "table JOBID"; logs go to MC_DIR/slurm/. The programs
# are in $HHINC_BIN, else where hhinc-boot is on PATH, else this checkout's build/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

[ $# -ge 4 ] || die "usage: submit-montecarlo.sh MC_DIR K H B [--model FILE] [--weights W] [sbatch options] [-- hhinc-sim options]"
mc=$1 seeds=$2 households=$3 replicates=$4
shift 4
model=()
while [ "${1:-}" = --model ] || [ "${1:-}" = --weights ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  if [ "$1" = --model ]; then
    [ -f "$2" ] || die "--model $2: no such file"
    model+=(--model "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")  # absolute: tasks start elsewhere
  else
    model+=(--weights "$2")
  fi
  shift 2
done
whole_number "$seeds" K
whole_number "$households" H
whole_number "$replicates" B
[ "$seeds" -ge 1 ] && [ "$households" -ge 1 ] || die "K and H are at least 1"
sbatch_opts=() sim_opts=()
while [ $# -gt 0 ]; do
  if [ "$1" = -- ]; then shift; sim_opts=("$@"); break; fi
  sbatch_opts+=("$1")
  shift
done
command -v sbatch >/dev/null || die "sbatch not found"
find_programs "$here" hhinc-sim hhinc-moments hhinc-montecarlo hhinc-boot
mkdir -p "$mc/slurm"
mc=$(cd "$mc" && pwd)

seed_job=$(sbatch --parsable --array="1-$seeds" --output="$mc/slurm/seed-%a_%A.out" \
  ${sbatch_opts[@]+"${sbatch_opts[@]}"} "$here/montecarlo.sbatch" "$mc" "$households" "$replicates" \
  ${model[@]+"${model[@]}"} ${sim_opts[@]+"${sim_opts[@]}"})
seed_job=${seed_job%%;*}
strip_array ${sbatch_opts[@]+"${sbatch_opts[@]}"}
table_job=$(sbatch --parsable --dependency="afterany:$seed_job" --job-name=hhinc-mc-table \
  --output="$mc/slurm/table-%j.out" ${single_job_opts[@]+"${single_job_opts[@]}"} \
  "$here/montecarlo.sbatch" --table "$mc" "$seeds")
table_job=${table_job%%;*}
echo "seeds $seed_job"
echo "table $table_job"
cat >&2 <<MSG
submit-montecarlo.sh: seeds 1..$seeds ($households households, $replicates bootstrap replicates each) in job
  $seed_job, tabulated by job $table_job into $mc/montecarlo.csv. If the table job fails, its
  log ($mc/slurm/table-$table_job.out) names the missing seeds; rerun seed k with:
  $0 $mc $seeds $households $replicates --array=k
MSG
