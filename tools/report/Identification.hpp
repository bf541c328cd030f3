#pragma once
// What the moments identify: parameters at their boundary that the Jacobian separates
// once moved off it, and which plotted year profiles rest only on identified parameters.
#include <array>
#include <vector>

#include "Parameters.hpp"
#include "report/Estimate.hpp"
#include "report/Inference.hpp"

namespace hhinc::report {

// Of the parameters at a boundary of theirs that the Jacobian at the estimate cannot
// separate (a factor at 0 has a vanishing column), those it separates once they are
// moved off it, to their starting values: at the boundary, not unidentified. The
// objective's profiles are left at the estimate.
std::vector<int> identified_off_the_boundary(const Estimate& e, const std::vector<int>& params);

// Which of the plotted year profiles the moments determine: a value built from a parameter
// that is not identified is drawn as a gap.
struct IdentifiedProfiles {
  std::array<bool, param::nyears + 1> vfe{}, veta{}, veps{}, persistent{}, transitory{};
};

IdentifiedProfiles identified_profiles(const StandardErrors& se);

}  // namespace hhinc::report
