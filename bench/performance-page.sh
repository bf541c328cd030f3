#!/usr/bin/env bash
# Writes docs/performance.md from the outputs make bench saved under BUILD/bench-results:
# the explanations in bench/performance.md.in, each @NAME@ replaced by the output of the
# bench script NAME (as a code block), and the machine and commit it ran on.
#   bench/performance-page.sh [BUILD_DIR] [OUT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
out=${2:-$top/docs/performance.md}
results=$build/bench-results
[ -d "$results" ] || { echo "performance-page: no $results (run make bench)" >&2; exit 1; }

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
{
  echo "# Performance"
  echo
  echo "Written by \`make bench\` ($(date -u +%Y-%m-%d), commit $commit, $(nproc) processors: $cpu;"
  echo "load average before the run $(cat "$results/load-before" 2>/dev/null || echo unknown), after $(cut -d' ' -f1-3 /proc/loadavg))."
  echo "One run; where a script repeats a measurement it reports the median. Do not edit by"
  echo "hand: the explanations live in \`bench/performance.md.in\`."
  echo
  while IFS= read -r line; do
    if [[ $line =~ ^@([a-z0-9-]+)@$ ]]; then
      name=${BASH_REMATCH[1]}
      echo '```'
      if [ -s "$results/$name.txt" ]; then cat "$results/$name.txt"; else echo "(not run: $name)"; fi
      echo '```'
    else
      printf '%s\n' "$line"
    fi
  done <"$top/bench/performance.md.in"
} >"$tmp"
mv "$tmp" "$out"
echo "performance-page: wrote $out"
