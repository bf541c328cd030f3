#pragma once
// The bootstrap's replicates with their moments made `lanes` at a time by
// ReplicateMoments: the same draws and fits as one build_moments per replicate, the
// moments reassociated (see ReplicateMoments.hpp for what that changes).
#include <functional>
#include <vector>

#include "boot/Bootstrap.hpp"

namespace hhinc::boot {

// Whether run_replicates takes this path for the study: the moments' options allow it
// and no value is so large that a product could overflow. Fixed by the study alone, so
// the rows never depend on the jobs, the shards or the replicates asked for.
bool replicate_moments_apply(const StudyPanel& study);

// run_replicates by this path: rows in the order of `replicates`.
std::vector<Row> run_replicates_batched(const StudyPanel& study, const Plan& plan, const Vector& start,
                                        const std::vector<int>& replicates, int jobs,
                                        const std::function<void(int, int)>& progress = {});

// The reference path: one build_moments of the resampled panel per replicate.
std::vector<Row> run_replicates_one_by_one(const StudyPanel& study, const Plan& plan, const Vector& start,
                                           const std::vector<int>& replicates, int jobs,
                                           const std::function<void(int, int)>& progress = {});

}  // namespace hhinc::boot
