# measure LABEL command...: one run's wall, CPU and peak memory, on one line; the caller
# sets $work (a scratch directory) and `set -e`. Sourced by the bench scripts.
measure() {
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  read -r wall user sys peak <"$work/time"
  awk -v l="$label" -v w="$wall" -v u="$user" -v s="$sys" -v p="$peak" \
    'BEGIN {printf "%-40s %7.2f s wall %7.2f s CPU %7.0f MB peak\n", l, w, u + s, p / 1024}'
}
