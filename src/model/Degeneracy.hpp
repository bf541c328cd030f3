#pragma once
// What makes an estimate something other than an ordinary interior point, named so that
// fit records, errors and reports can say it: an explosive AR(1), a shock level driven
// to 0 while its year factors grow without bound (only their products are identified),
// and parameters at a boundary (a variance of 0, a bound of the model file).
#include <span>
#include <string>
#include <vector>

#include "model/Layout.hpp"

namespace hhinc::model {

enum class FindingKind {
  explosive,      // |rho| > 1
  level_to_zero,  // a shock level near 0 with factors that make up for it
  at_boundary,    // a variance at 0 or a parameter at a bound of its own
};
const char* finding_name(FindingKind k);  // "explosive", "level to zero", "at the boundary"

struct Finding {
  FindingKind kind;
  std::vector<int> parameters;  // positions in the layout
  std::string text;             // one sentence with the values and what to do
};

std::vector<Finding> degenerate_findings(const Layout& layout, std::span<const double> x);

}  // namespace hhinc::model
