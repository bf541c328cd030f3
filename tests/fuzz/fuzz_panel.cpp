// Fuzz target for the panel reader on CSV text (plain or gzip) and the moments built
// from what it accepts. The first byte picks the separator (found or given), whether a
// weight column is read, the centering, whether values are logged and whether the file
// is wide (columns v{year}, a{year}, w{year}); the rest is the file. A diagnostic is a
// normal outcome; anything else that escapes, or a moment that breaks its invariants,
// aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

using namespace hhinc::moments;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  PanelOptions o;
  const char seps[] = {0, ',', ';', '\t'};
  o.sep = seps[mode & 3];
  if (mode & 4) o.weight = "w";
  o.first_age = (mode & 8) ? 1 : 25;
  MomentOptions m;
  m.center = (mode & 16) ? Centering::none : Centering::cell;
  o.log = (mode & 32) != 0;
  if (mode & 64) o.wide = {"v{year}", "a{year}", o.weight.empty() ? "" : "w{year}"};
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    const PanelRead r = read_panel_text(text, o, "fuzz.csv");
    if (r.counts.rows_used == 0 || r.panel.households() == 0) std::abort();
    if (r.counts.rows_used + r.counts.dropped() != r.counts.rows_read) std::abort();
    const MomentSet s = build_moments(r.panel, m);
    std::int64_t total = 0;
    for (int k = 0; k < nmoments; ++k) {
      const std::size_t i = static_cast<std::size_t>(k);
      if (s.count[i] < 0 || (s.count[i] == 0 && s.value[i] != 0)) std::abort();
      // Centered lag-0 moments are variances.
      if (m.center == Centering::cell && moment_label(k).lag == 0 && s.value[i] < 0) std::abort();
      if (moment_label(k).lag == 0) total += s.count[i];
    }
    // Every used row is one variance pair, unless its weight is 0.
    if (o.weight.empty() && static_cast<std::uint64_t>(total) != r.counts.rows_used) std::abort();
  } catch (const PanelError&) {
  }
  return 0;
}
