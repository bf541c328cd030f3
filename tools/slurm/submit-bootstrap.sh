#!/usr/bin/env bash
# Submits a household bootstrap to Slurm: an array of N shards and a combine job that
# runs once every shard has ended (however it ended) and names any shard that is missing.
#
#   submit-bootstrap.sh STUDY_DIR B S N [--model FILE] [--weights W] [sbatch options]
#
# --model FILE and --weights W go to every shard's hhinc-boot.
# The sbatch options go to both jobs and come last, so --array=K resubmits shard K alone
# (with a new combine job). Prints "shards JOBID" and "combine JOBID" on standard output;
# the jobs' logs go to STUDY_DIR/slurm/. The programs are in $HHINC_BIN, else where
# hhinc-boot is on PATH, else this checkout's build/.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"

[ $# -ge 4 ] || die "usage: submit-bootstrap.sh STUDY_DIR B S N [--model FILE] [--weights W] [sbatch options]"
study=$1 replicates=$2 seed=$3 shards=$4
shift 4
boot_opts=()
while [ "${1:-}" = --model ] || [ "${1:-}" = --weights ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  if [ "$1" = --model ]; then
    [ -f "$2" ] || die "--model $2: no such file"
    boot_opts+=(--model "$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")  # absolute: tasks start elsewhere
  else
    boot_opts+=(--weights "$2")
  fi
  shift 2
done
[ -d "$study" ] || die "$study: not a directory"
[ -f "$study/panel.json" ] || die "$study: no panel.json (make the study with hhinc-moments first)"
whole_number "$replicates" B
whole_number "$seed" S
whole_number "$shards" N
[ "$replicates" -ge 1 ] && [ "$shards" -ge 1 ] || die "B and N are at least 1"
command -v sbatch >/dev/null || die "sbatch not found"
find_programs "$here" hhinc-boot
# Array tasks start in the submission directory, possibly on other nodes: absolute paths.
study=$(cd "$study" && pwd)
mkdir -p "$study/slurm"

shard_job=$(sbatch --parsable --array="0-$((shards - 1))" --output="$study/slurm/shard-%A_%a.out" "$@" \
  "$here/bootstrap.sbatch" "$study" "$replicates" "$seed" "$shards" ${boot_opts[@]+"${boot_opts[@]}"})
shard_job=${shard_job%%;*}
strip_array "$@"
combine_job=$(sbatch --parsable --dependency="afterany:$shard_job" --job-name=hhinc-boot-combine \
  --output="$study/slurm/combine-%j.out" ${single_job_opts[@]+"${single_job_opts[@]}"} \
  "$here/bootstrap.sbatch" --combine "$study")
combine_job=${combine_job%%;*}
echo "shards $shard_job"
echo "combine $combine_job"
cat >&2 <<MSG
submit-bootstrap.sh: $shards shards of $replicates replicates (seed $seed) in job $shard_job, combined by
  job $combine_job into $study/bootstrap/replicates.csv. If the combine job fails, its log
  ($study/slurm/combine-$combine_job.out) names the missing shards; resubmit shard K with:
  $0 $study $replicates $seed $shards ${boot_opts[@]+${boot_opts[@]}} --array=K
MSG
