#pragma once
// What the moments identify: parameters at their boundary that the Jacobian separates
// once moved off it, and which plotted year profiles rest only on identified parameters.
#include <array>
#include <span>
#include <string>
#include <vector>

#include "Parameters.hpp"
#include "model/Layout.hpp"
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

// What makes the estimate x other than an interior point, one sentence each, and the
// parameters (0-based) at a boundary of theirs that the Jacobian does not separate there
// (identified: one flag per parameter). A shock whose level went to 0 has its split into
// level and factors unidentified whatever its year variances do: its parameters are left
// out, they stay unidentified.
struct BoundaryFindings {
  std::vector<std::string> texts;
  std::vector<int> at_boundary;
};
BoundaryFindings boundary_findings(const model::Layout& layout, std::span<const double> x,
                                   const std::vector<bool>& identified);

}  // namespace hhinc::report
