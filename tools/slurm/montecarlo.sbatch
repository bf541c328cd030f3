#!/usr/bin/env bash
# A Monte Carlo study of the estimator as a Slurm job array: array task k simulates a
# panel of H households with seed k into MC_DIR/seed-k, makes its moments, estimates them
# and, with B > 0, bootstraps them (B replicates, seed k); the table job gathers them.
#
#   sbatch --array=1-K montecarlo.sbatch MC_DIR H B [--model FILE] [--weights W] [hhinc-sim options]
#   sbatch --dependency=afterany:JOB montecarlo.sbatch --table MC_DIR K
#
# Every step depends on k alone, so a seed is rerun alone with --array=k and gives the
# same bytes. A fit that does not converge is a result, not a failure: the table shows
# its code, and it is not bootstrapped. The table job names the seeds that are missing
# and exits 8. MC_DIR must be on a file system every node sees. The programs are the
# ones in $HHINC_BIN, else on PATH; the bootstrap fits on the task's CPUs (-c).
# --model FILE and --weights W go to the estimate and the bootstrap (the panel is the
# batch model's, as hhinc-sim simulates it).
#SBATCH --job-name=hhinc-mc
#SBATCH --cpus-per-task=1
set -euo pipefail

bin=${HHINC_BIN:+$HHINC_BIN/}
usage="usage: sbatch --array=1-<K> montecarlo.sbatch MC_DIR HOUSEHOLDS B [--model FILE] [--weights W] [hhinc-sim options]
       sbatch montecarlo.sbatch --table MC_DIR K"

if [ "${1:-}" = --table ]; then
  [ $# -eq 3 ] || { echo "$usage" >&2; exit 2; }
  exec "${bin}hhinc-montecarlo" --table "$2" --seeds "$3"
fi
[ $# -ge 3 ] || { echo "$usage" >&2; exit 2; }
mc=$1 households=$2 replicates=$3
shift 3
model=()
while [ "${1:-}" = --model ] || [ "${1:-}" = --weights ]; do
  [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
  model+=("$1" "$2")
  shift 2
done
seed=${SLURM_ARRAY_TASK_ID:?"not an array task: submit with sbatch --array=1-K"}
dir=$mc/seed-$seed
echo "seed $seed: $households households into $dir on $(hostname -s), ${SLURM_CPUS_PER_TASK:-1} CPUs" >&2

# The seed's directory is this task's own: a rerun writes the same panel over it.
"${bin}hhinc-sim" --panel "$households" --seed "$seed" --force "$@" "$dir"
"${bin}hhinc-moments" "$dir/panel.csv" "$dir"
status=0
"${bin}hhinc-montecarlo" --fit "$dir" ${model[@]+"${model[@]}"} || status=$?
case $status in
  0) ;;
  3) echo "seed $seed: the fit did not converge; the table shows its code, no bootstrap" >&2; exit 0 ;;
  *) exit "$status" ;;
esac
if [ "$replicates" -gt 0 ]; then
  "${bin}hhinc-boot" "$dir" --replicates "$replicates" --seed "$seed" --jobs "${SLURM_CPUS_PER_TASK:-1}" \
    ${model[@]+"${model[@]}"}
fi
