// Fuzz target for the panel reader on CSV text (plain or gzip) and the moments built
// from what it accepts. The first two bytes pick the separator (found or given), whether
// a weight column is read, the centering, the divisor, the minimum of pairs, whether the
// values are trimmed and residualised on year and age effects first, whether they are
// logged and whether the file is wide (columns v{year}, a{year}, w{year}); the rest is
// the file. A diagnostic is a normal outcome; anything else that escapes, or a moment
// that breaks its invariants, aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"

using namespace hhinc::moments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned mode = data[0] | (static_cast<unsigned>(data[1]) << 8);
  PanelOptions o;
  const char seps[] = {0, ',', ';', '\t'};
  o.sep = seps[mode & 3];
  if (mode & 4) o.weight = "w";
  o.first_age = (mode & 8) ? 1 : 25;
  MomentOptions m;
  m.center = (mode & 16) ? Centering::none : Centering::cell;
  m.divisor = (mode & 32) ? Divisor::pairs : Divisor::pairs_minus_one;
  m.min_pairs = (mode & 64) ? 1 : 2;
  // Every pair is kept only when no minimum applies: a minimum of 1, and no centered
  // moment divided by n - 1 (a single pair has no estimate).
  const bool all_kept = m.min_pairs == 1 && !(m.center == Centering::cell && m.divisor == Divisor::pairs_minus_one);
  o.log = (mode & 256) != 0;
  if (mode & 512) o.wide = {"v{year}", "a{year}", o.weight.empty() ? "" : "w{year}"};
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  try {
    const PanelRead r = read_panel_text(text, o, "fuzz.csv");
    if (r.counts.rows_used == 0 || r.panel.households() == 0) std::abort();
    if (r.counts.rows_used + r.counts.dropped() != r.counts.rows_read) std::abort();
    PrepOptions prep;
    if (mode & 128) {
      prep.trim = 5;
      prep.first_stage = FirstStage::by_year;
    }
    const Panel prepared = prepare_panel(r.panel, {}, prep);
    const PanelMoments s = build_moments(prepared, m);
    std::int64_t total = 0;
    for (int k = 0; k < nmoments; ++k) {
      const std::size_t i = static_cast<std::size_t>(k);
      if (s.count[i] < 0 || (s.count[i] == 0 && s.value[i] != 0)) std::abort();
      // Centered lag-0 moments are variances.
      if (m.center == Centering::cell && moment_label(k).lag == 0 && s.value[i] < 0) std::abort();
      if (moment_label(k).lag == 0) total += s.count[i];
    }
    // Every used row is one variance pair, unless its weight is 0, its moment has too few
    // or it was trimmed.
    if (o.weight.empty() && all_kept && prep.trim == 0 && static_cast<std::uint64_t>(total) != r.counts.rows_used) std::abort();
    if (static_cast<std::uint64_t>(total) > r.counts.rows_used) std::abort();
  } catch (const PanelError&) {
  }
  return 0;
}
