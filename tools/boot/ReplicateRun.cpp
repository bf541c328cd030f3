/*
 * Makes replicates' moments in batches of up to 16 and fits them on a team of threads sharing one
 * queue. A thread fits a waiting replicate if there is one, otherwise makes the next batch and
 * queues it. The mutex in TeamState guards the queue, the batch counters and the first failure,
 * while the batches and fits themselves run unlocked. Each row is handed over with its index in
 * the request, so it does not matter which thread finishes first.
 */
#include "boot/ReplicateRun.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "boot/Draws.hpp"
#include "boot/ReplicateMoments.hpp"
#include "boot/TeamWatch.hpp"
#include "platform/FpMode.hpp"

namespace hhinc::boot {

void keep_fit_memory() {
#if defined(__GLIBC__)
  // Fixed thresholds (mallopt turns glibc's moving ones off): blocks below 32 MB from
  // the arenas, and their free tops kept up to 256 MB.
  static std::once_flag once;
  // mallopt acts on the whole process, so repeated or concurrent calls set it once.
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
#endif
}

bool replicate_moments_apply(const StudyPanel& study) {
  // The option tests come first, as they can spare the scan of the whole panel.
  if (!ReplicateMoments::applies(study.manifest.moments) || study.manifest.prep.active()) return false;
  const moments::Panel& p = study.read.panel;
  moments::Panel::Slots room;
  for (std::size_t h = 0; h < p.households(); ++h) {
    const auto [c, v, w] = p.rows(h, room);
    // Values in empty cells are skipped, as the table does not store them; the negated test also
    // turns NaN away.
    for (int y = 0; y < p.years(); ++y)
      if (c[y] != 0 && !(std::fabs(v[y]) <= ReplicateMoments::value_limit &&
                         std::fabs(w ? w[y] : 1.0) <= ReplicateMoments::value_limit))
        return false;
  }
  return true;  // the limit ReplicateMoments::usable checks
}

std::vector<moments::PanelMoments> batch_moments(const ReplicateMoments& table, const StudyPanel& study, std::uint64_t seed,
                                              std::span<const int> replicates, std::vector<std::uint8_t>& times,
                                              std::vector<std::uint8_t>& layout, int limit) {
  const std::size_t n = table.households(), count = replicates.size();
  if (count == 0 || count > static_cast<std::size_t>(lanes) || n != study.read.panel.households() || limit < 1 ||
      limit > 255)
    throw std::invalid_argument("batch_moments: 1 to 16 replicates of the table's panel, a limit of 1 to 255");
  // Each replicate's draws counted in panel order (a small array that stays in cache),
  // then laid out household by household in the table's order.
  times.assign(n * count, 0);
  std::vector<bool> over(count, false);
  for (std::size_t j = 0; j < count; ++j) {
    std::uint8_t* t = times.data() + j * n;
    bool o = false;
    // The count stops at the limit instead of wrapping round to 0. With a limit of 2, a household
    // drawn three times stays at 2 and marks the replicate as over.
    for_each_draw(n, seed, replicates[j], [&](std::size_t h) {
      if (t[h] == limit) o = true;
      else ++t[h];
    });
    over[j] = o;
  }
  // Lanes beyond count stay zero, so a short batch still has the full width sums() demands.
  layout.assign(n * lanes, 0);
  for (std::size_t h = 0; h < n; ++h) {
    std::uint8_t* row = layout.data() + table.position(h) * lanes;
    for (std::size_t j = 0; j < count; ++j) row[j] = times[j * n + h];
  }
  std::vector<MomentSums> sums(count);
  table.sums(layout, sums);
  std::vector<moments::PanelMoments> sets;
  for (std::size_t j = 0; j < count; ++j) {
    // The lane's capped counts gave wrong sums, which are dropped; the draw is listed again from
    // the same seed and replicate number.
    if (over[j]) {
      const std::vector<int> full = draw_households(n, seed, replicates[j]);
      sets.push_back(moments::build_moments(study.read.panel, study.manifest.moments, full));
    } else {
      sets.push_back(table.moments(sums[j]));
    }
  }
  return sets;
}

namespace {

// One replicate whose moments are made and whose fit is still to do.
struct Pending {
  // Place in the request, not the replicate's number.
  std::size_t index;
  moments::PanelMoments set;
};

}  // namespace

std::vector<Row> run_replicates_batched(const StudyPanel& study, const Plan& plan, std::span<const double> start,
                                        const std::vector<int>& replicates, int jobs,
                                        const std::function<void(int, int)>& progress,
                                        const std::function<void(const std::vector<Row>&)>& finished,
                                        const std::atomic<bool>* stop) {
  const int total = static_cast<int>(replicates.size());
  if (total == 0) {
    if (progress) progress(0, 0);
    return {};
  }
  keep_fit_memory();
  const moments::Panel& panel = study.read.panel;
  const ReplicateMoments table(panel, study.manifest.moments);
  // Rounded up: 40 replicates make 3 batches, of 16, 16 and 8.
  const int batches = (total + lanes - 1) / lanes;
  const auto stopping = [&] { return stop != nullptr && stop->load(); };

  TeamState s(replicates.size());
  std::condition_variable work;  // moments made, or the run failed or stops
  std::deque<Pending> queue;     // made, not yet fitted
  // in_flight counts batches being made, whose fits are still to come.
  int next_batch = 0, in_flight = 0;

  // times and layout belong to the calling thread, so concurrent batches share only data they
  // read.
  const auto make_batch = [&](int b, std::vector<std::uint8_t>& times, std::vector<std::uint8_t>& layout) {
    const std::size_t first = static_cast<std::size_t>(b) * lanes;
    const std::size_t count = std::min<std::size_t>(lanes, replicates.size() - first);
    const std::span<const int> these(replicates.data() + first, count);
    std::vector<moments::PanelMoments> sets = batch_moments(table, study, plan.seed, these, times, layout);
    std::vector<Pending> made;
    for (std::size_t j = 0; j < count; ++j) made.push_back({first + j, std::move(sets[j])});
    return made;
  };

  auto worker = [&] {
    // The floating-point mode belongs to a thread, so each worker sets it before any arithmetic.
    fpmode::ensure_flush_to_zero();
    std::vector<std::uint8_t> times, layout;
    std::unique_lock lock(s.m);
    for (;;) {
      if (s.failure || stopping()) return;
      // Fits go before new batches, so at most 16 sets of moments per thread wait in the queue.
      if (!queue.empty()) {
        Pending p = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        Row row;
        try {
          row.replicate = replicates[p.index];
          row.fit = fit_plan_replicate(p.set, plan, start);
        } catch (...) {
          lock.lock();
          // The first exception is kept; the others waiting are woken to see it and leave.
          if (!s.failure) s.failure = std::current_exception();
          work.notify_all();
          s.told.notify_one();
          return;
        }
        lock.lock();
        ++s.done;
        s.finish(p.index, std::move(row));
        s.told.notify_one();
        continue;
      }
      if (next_batch < batches) {
        // The batch is claimed and counted under one lock, so no idle thread can find all batches
        // taken and none in flight.
        const int b = next_batch++;
        ++in_flight;
        lock.unlock();
        std::vector<Pending> made;
        try {
          made = make_batch(b, times, layout);
        } catch (...) {
          lock.lock();
          if (!s.failure) s.failure = std::current_exception();
          --in_flight;
          work.notify_all();
          s.told.notify_one();
          return;
        }
        lock.lock();
        // Lowered under the same lock that queues the fits; otherwise a woken thread could find
        // nothing to do and leave early.
        --in_flight;
        for (Pending& p : made) queue.push_back(std::move(p));
        work.notify_all();
        continue;
      }
      // Nothing is queued, unclaimed or being made, so no more work can appear.
      if (in_flight == 0) return;
      // No predicate is needed, as the loop tests every condition again after any wakeup, spurious
      // ones included.
      work.wait(lock);
    }
  };
  // A jobs value of 0 or less still gives one thread.
  const int threads = std::max(1, std::min(jobs, total));
  std::vector<std::thread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back(worker);
  // The callback takes the lock so that its wakeup cannot fall between a worker's look at the stop
  // flag and its wait.
  return watch_team(s, team, total, progress, finished, stop, [&] {
    std::lock_guard lock(s.m);
    work.notify_all();
  });
}

}  // namespace hhinc::boot
