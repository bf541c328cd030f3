#!/usr/bin/env bash
# Submits a household bootstrap to Slurm: an array of N shards and a combine job that
# runs once every shard has ended (however it ended) and names any shard that is missing.
#
#   submit-bootstrap.sh STUDY_DIR B S N [sbatch options]
#
# The sbatch options go to both jobs and come last, so --array=K resubmits shard K alone
# (with a new combine job). Prints "shards JOBID" and "combine JOBID" on standard output;
# the jobs' logs go to STUDY_DIR/slurm/. hhinc-boot is $HHINC_BOOT, else the one on PATH,
# else this checkout's build/hhinc-boot.
set -euo pipefail

die() { echo "submit-bootstrap.sh: $*" >&2; exit 2; }
[ $# -ge 4 ] || die "usage: submit-bootstrap.sh STUDY_DIR B S N [sbatch options]"
study=$1 replicates=$2 seed=$3 shards=$4
shift 4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

[ -d "$study" ] || die "$study: not a directory"
[ -f "$study/panel.json" ] || die "$study: no panel.json (make the study with hhinc-moments first)"
for v in "$replicates" "$seed" "$shards"; do
  [[ $v =~ ^[0-9]+$ ]] || die "B, S and N are whole numbers, not $v"
done
[ "$replicates" -ge 1 ] && [ "$shards" -ge 1 ] || die "B and N are at least 1"
command -v sbatch >/dev/null || die "sbatch not found"

if [ -z "${HHINC_BOOT:-}" ]; then
  HHINC_BOOT=$(command -v hhinc-boot || echo "$here/../../build/hhinc-boot")
fi
[ -x "$HHINC_BOOT" ] || die "$HHINC_BOOT: no hhinc-boot there (set HHINC_BOOT)"
HHINC_BOOT=$(cd "$(dirname "$HHINC_BOOT")" && pwd)/$(basename "$HHINC_BOOT")
export HHINC_BOOT
# Array tasks start in the submission directory, possibly on other nodes: absolute paths.
study=$(cd "$study" && pwd)
mkdir -p "$study/slurm"

shard_job=$(sbatch --parsable --array="0-$((shards - 1))" --output="$study/slurm/shard-%A_%a.out" "$@" \
  "$here/bootstrap.sbatch" "$study" "$replicates" "$seed" "$shards")
shard_job=${shard_job%%;*}
# The combine job is one job: the same options without an --array.
combine_opts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --array=*) ;;
    --array | -a) shift ;;
    -a*) ;;
    *) combine_opts+=("$1") ;;
  esac
  shift
done
combine_job=$(sbatch --parsable --dependency="afterany:$shard_job" --job-name=hhinc-boot-combine \
  --output="$study/slurm/combine-%j.out" ${combine_opts[@]+"${combine_opts[@]}"} "$here/bootstrap.sbatch" --combine "$study")
combine_job=${combine_job%%;*}
echo "shards $shard_job"
echo "combine $combine_job"
cat >&2 <<EOF
submit-bootstrap.sh: $shards shards of $replicates replicates (seed $seed) in job $shard_job, combined by job $combine_job
  into $study/bootstrap/replicates.csv. If the combine job fails it names the missing shards;
  resubmit each shard K alone with: $0 $study $replicates $seed $shards --array=K
EOF
