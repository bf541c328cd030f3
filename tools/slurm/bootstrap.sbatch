#!/usr/bin/env bash
# A household bootstrap as a Slurm job array: array task i fits shard i of N.
#
#   sbatch --array=0-$((N - 1)) bootstrap.sbatch STUDY_DIR B S N [hhinc-boot options]   shard $SLURM_ARRAY_TASK_ID of N
#   sbatch --dependency=afterany:JOB bootstrap.sbatch --combine STUDY_DIR
#
# A shard's rows depend on B, S, N and its index alone, so a shard that failed (or whose
# node went away) is rerun alone with --array=i and gives the bytes it would have given;
# rerunning a finished shard rewrites the same bytes. A shard that Slurm stops (time
# limit, scancel: SIGTERM) keeps the replicates it finished in its journal, and rerun it
# fits only the rest. --combine names the shards that are missing, incomplete or of
# another plan than most, and exits 8. STUDY_DIR must be on a file system every node sees.
# The options after N (--model FILE, --weights W, --studentized) go to hhinc-boot as
# they are (a model file on a path every node sees).
# hhinc-boot is the one in $HHINC_BIN, else on PATH; --jobs is the task's CPUs (-c).
#SBATCH --job-name=hhinc-boot
#SBATCH --cpus-per-task=1
set -euo pipefail

boot=${HHINC_BIN:+$HHINC_BIN/}hhinc-boot
usage="usage: sbatch --array=0-<N-1> bootstrap.sbatch STUDY_DIR B S N [hhinc-boot options]
       sbatch bootstrap.sbatch --combine STUDY_DIR"

if [ "${1:-}" = --combine ]; then
  [ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
  exec "$boot" "$2" --combine
fi
[ $# -ge 4 ] || { echo "$usage" >&2; exit 2; }
study=$1 replicates=$2 seed=$3 shards=$4
shift 4
# The shard count is an argument, not SLURM_ARRAY_TASK_COUNT: a shard resubmitted alone
# is an array of one task.
shard=${SLURM_ARRAY_TASK_ID:?"not an array task: submit with sbatch --array=0-$((shards - 1))"}
echo "hhinc-boot shard $shard/$shards of $study on $(hostname -s), ${SLURM_CPUS_PER_TASK:-1} CPUs" >&2
exec "$boot" "$study" --replicates "$replicates" --seed "$seed" --shard "$shard/$shards" \
  --jobs "${SLURM_CPUS_PER_TASK:-1}" "$@"
