#pragma once
// A panel drawn from a model, as the CSV text hhinc-moments reads (id,year,age,value).
#include <cstdio>
#include <string>
#include <vector>

#include "model/Layout.hpp"
#include "sim/PanelSim.hpp"

namespace testsupport {

inline std::string model_panel_csv(const hhinc::model::Layout& layout, const std::vector<double>& x,
                                   const hhinc::sim::PanelSimOptions& options) {
  std::string csv = "id,year,age,value\n";
  hhinc::sim::simulate_model_panel(layout, x, options, [&](const hhinc::sim::PanelRow& r) {
    char line[96];
    std::snprintf(line, sizeof line, "%lld,%d,%d,%.17g\n", static_cast<long long>(r.id), r.year, r.age, r.value);
    csv += line;
  });
  return csv;
}

}  // namespace testsupport
