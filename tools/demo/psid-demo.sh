#!/usr/bin/env bash
# A real panel through the chain, as a user runs it: the PSID 1976-1982 wage panel that
# Debian ships in r-cran-aer (595 heads of household, 7 years), exported to CSV, its
# moments on the grid of its own years and ages, then two fits: a restricted model that
# suits seven years of data and the batch model's terms, which this panel cannot carry.
#   tools/demo/psid-demo.sh [BUILD_DIR] [WORK_DIR]
# Installs r-base-core and r-cran-aer when missing (needs root); not part of make test.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
work=${2:-$(mktemp -d -t hhinc-psid-XXXXXX)}
mkdir -p "$work"

if ! Rscript -e 'stopifnot(requireNamespace("AER", quietly = TRUE))' >/dev/null 2>&1; then
  echo "== installing r-base-core and r-cran-aer"
  apt-get install -y --no-install-recommends r-base-core r-cran-aer >/dev/null
fi

echo "== export: id, year, age = education + experience + 6, earnings = wage * weeks"
Rscript -e '
  data("PSID7682", package = "AER")
  d <- PSID7682
  out <- data.frame(id = as.integer(as.character(d$id)), year = as.integer(as.character(d$year)),
                    age = d$education + d$experience + 6, earnings = d$wage * d$weeks)
  write.csv(out, commandArgs(TRUE)[1], row.names = FALSE)' "$work/psid7682.csv"
head -3 "$work/psid7682.csv"

echo "== moments (the grid comes from the panel)"
rm -rf "$work/study"
"$build/hhinc-moments" --value earnings --log "$work/psid7682.csv" "$work/study"

cat > "$work/restricted.toml" <<'TOML'
# Seven years of one panel: a permanent random walk and an MA(1) transitory part, each
# shock with one variance for all years, a fixed effect without a year profile. The
# starts are near the panel's own variances: from the batch model's starts the solve
# walks to a degenerate point (theta1 without bound, its shock's sd to 0).
[fixed_effect]
degree = 0
[persistent]
rho = 1
shocks = "constant"
[transitory]
ma_order = 1
shocks = "constant"
[parameters.b0]
start = 0.3
[parameters.sdeta]
start = 0.05
[parameters.sdeps]
start = 0.2
[parameters.theta1]
start = 0.1
TOML

echo "== the restricted model"
(cd "$work/study/run" && "$build/hhinc" --model "$work/restricted.toml" --solver robust)
cat "$work/study/quilloutput/hhinc/estimates.csv"

echo "== the batch model's terms on this grid"
"$build/hhinc" --print-model > "$work/batch.toml"
(cd "$work/study/run" && "$build/hhinc" --model "$work/batch.toml" --solver robust) || true
echo "work directory: $work"
