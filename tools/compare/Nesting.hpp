#pragma once
// Whether one model's parameter space lies inside another's on the same grid, read from
// the two layouts. What is detected:
//  - a term the restricted model lacks is the wider one's parameter at 0 (a lower
//    fixed-effect degree, a lower MA order, no random growth, no entry variance, a lower
//    age degree of the transitory variance), which the wider one must allow;
//  - a parameter fixed where the other is free (rho = 1 against a free rho) or bounds
//    inside the other's: the restricted one's set of values inside the wider one's;
//  - each shock's sd: the years that share one sd (one value for all years, periods, a
//    sd or factor per year, ties) must be unions of the wider model's groups.
// Shock sds with rules of their own (fixed or bounded) are compared by name only, and
// then only between the same profiles. Anything else is not called nested, so no test
// is made for it.
#include <string>
#include <vector>

#include "model/Layout.hpp"

namespace hhinc::compare {

struct Nesting {
  bool nested = false;               // restricted's space inside wider's
  std::vector<std::string> changes;  // what the restricted model fixes, in words ("theta2 = 0")
  std::string why_not;               // the first obstacle, when not nested
};

Nesting nests(const model::Layout& restricted, const model::Layout& wider);

}  // namespace hhinc::compare
