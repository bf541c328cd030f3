# shellcheck shell=bash
# Shared by the submit scripts (sourced).

die() { echo "$(basename "$0"): $*" >&2; exit 2; }

# HHINC_BIN: the directory of the hhinc programs the jobs run, absolute, exported to the
# jobs (sbatch passes the environment on). Default: where hhinc-boot is on PATH, else
# this checkout's build/.
find_programs() {
  local here=$1 p
  shift
  if [ -z "${HHINC_BIN:-}" ]; then
    if p=$(command -v hhinc-boot); then HHINC_BIN=$(dirname "$p"); else HHINC_BIN=$here/../../build; fi
  fi
  for p in "$@"; do
    [ -x "$HHINC_BIN/$p" ] || die "$HHINC_BIN/$p: not found (build it, or set HHINC_BIN)"
  done
  HHINC_BIN=$(cd "$HHINC_BIN" && pwd)
  export HHINC_BIN
}

# sbatch options without any --array, for the job that runs once after the array.
single_job_opts=()
strip_array() {
  single_job_opts=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --array=*) ;;
      --array | -a) shift ;;
      -a*) ;;
      *) single_job_opts+=("$1") ;;
    esac
    shift
  done
}

whole_number() { [[ $1 =~ ^[0-9]+$ ]] || die "$2 is a whole number, not $1"; }
