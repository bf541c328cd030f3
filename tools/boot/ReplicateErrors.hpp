#pragma once
// Standard errors clustered by household for a fit of the bootstrap's moments, on the
// whole panel or on a replicate's draw: what the studentised interval divides each
// replicate's deviation by. Bread (J'WJ)^-1 over the free parameters with W the batch
// run's weights (the moments' counts), meat sum over drawn households of t_h g_h g_h'
// with g_h = (W J)' phi_h, phi_h the household's influence on the moments of the draw and
// t_h the times it was drawn (each copy a cluster of its own).
#include <span>
#include <vector>

#include "boot/Bootstrap.hpp"
#include "boot/Intervals.hpp"

namespace hhinc::boot {

// One error per parameter (0 for a fixed one); NaN for every one when the bread is
// singular. times empty: the whole panel once. set: the moments of that draw.
std::vector<double> clustered_errors(const model::Layout& layout, const moments::Panel& panel,
                                     const moments::MomentOptions& options, const moments::PanelMoments& set,
                                     std::span<const int> times, std::span<const double> x);

// The errors of the study's full-sample fit at x, and of replicate r's fit at its x (the
// draw and its moments remade from the seed and r), for the plan's model.
std::vector<double> study_errors(const StudyPanel& study, const Plan& plan, std::span<const double> x);
std::vector<double> replicate_errors(const StudyPanel& study, const Plan& plan, int replicate, std::span<const double> x);

// The errors of the full sample at full_x and of every converged row of the bootstrap's
// replicates.csv, on `jobs` threads (each replicate's errors alone: the result does not
// depend on jobs).
StudentizedErrors studentized_errors(const StudyPanel& study, const Plan& plan, std::span<const double> full_x,
                                     const std::filesystem::path& replicates_csv, int jobs);

}  // namespace hhinc::boot
