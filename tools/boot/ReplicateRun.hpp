#pragma once
// The bootstrap's replicates with their moments made `lanes` at a time by
// ReplicateMoments: the same draws and fits as one build_moments per replicate, the
// moments reassociated (see ReplicateMoments.hpp for what that changes).
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "boot/Bootstrap.hpp"
#include "boot/ReplicateMoments.hpp"

namespace hhinc::boot {

// Keeps the heap the replicates' fits allocate from in the process for the rest of the
// run: each fit allocates and frees Jacobians of a few MB, which glibc otherwise maps and
// unmaps (or trims from the thread's arena) again and again. Every unmap of a process
// with many threads interrupts all of them, and every page comes back as a fault, so
// that cost grew with the jobs. Called once before the team starts.
void keep_fit_memory();

// Whether run_replicates takes this path for the study: the moments' options allow it,
// no preparation is redone per replicate (trimming and a first stage depend on the draw)
// and no value is so large that a product could overflow. Fixed by the study alone, so
// the rows never depend on the jobs, the shards or the replicates asked for.
bool replicate_moments_apply(const StudyPanel& study);

// The moments of 1..lanes replicates of the table's study, in the order given. A
// replicate that draws one household more than `limit` times (the lanes hold a byte
// each; in a panel of more than a few hundred households it does not happen) is built by
// build_moments instead. times and layout are scratch space, reused between calls.
std::vector<moments::PanelMoments> batch_moments(const ReplicateMoments& table, const StudyPanel& study, std::uint64_t seed,
                                              std::span<const int> replicates, std::vector<std::uint8_t>& times,
                                              std::vector<std::uint8_t>& layout, int limit = 255);

// run_replicates by this path: rows in the order of `replicates`; finished and stop as
// for run_replicates (only the finished rows are returned after a stop).
std::vector<Row> run_replicates_batched(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                        const std::vector<int>& replicates, int jobs,
                                        const std::function<void(int, int)>& progress = {},
                                        const std::function<void(const std::vector<Row>&)>& finished = {},
                                        const std::atomic<bool>* stop = nullptr);

// The reference path: one build_moments of the resampled panel per replicate, with the
// study's preparation redone on the draw.
std::vector<Row> run_replicates_one_by_one(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                           const std::vector<int>& replicates, int jobs,
                                           const std::function<void(int, int)>& progress = {},
                                           const std::function<void(const std::vector<Row>&)>& finished = {},
                                           const std::atomic<bool>* stop = nullptr);

}  // namespace hhinc::boot
