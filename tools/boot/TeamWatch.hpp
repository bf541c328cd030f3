#pragma once
// The calling thread's part of a run of replicates on a team of threads, shared by the
// one-by-one and the batched paths: it waits while the team fits, hands the rows that
// finished on to `finished` and reports progress (both outside the lock the team needs),
// and on a stop lets the fits under way end, joins the team and hands on their rows.
// Then the finished rows, in the order of the replicates asked for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "boot/Bootstrap.hpp"

namespace hhinc::boot {

// What the team and the calling thread share, under `m`.
struct TeamState {
  std::mutex m;
  std::condition_variable told;  // a fit ended, or the run failed
  int done = 0;                  // fits ended, with or without a row
  std::exception_ptr failure;
  std::vector<Row> rows;               // by position among the replicates asked for
  std::vector<char> complete;          // rows[i] holds a finished fit
  std::vector<std::size_t> fresh;      // finished since the caller last saw them

  explicit TeamState(std::size_t n) : rows(n), complete(n, 0) {}
  // A worker's finished fit, with the lock held.
  void finish(std::size_t i, Row row) {
    rows[i] = std::move(row);
    complete[i] = 1;
    fresh.push_back(i);
  }
};

// wake() tells idle workers to look at the stop flag again.
inline std::vector<Row> watch_team(TeamState& s, std::vector<std::thread>& team, int total,
                                   const std::function<void(int, int)>& progress,
                                   const std::function<void(const std::vector<Row>&)>& finished,
                                   const std::atomic<bool>* stop, const std::function<void()>& wake = {}) {
  const auto stopping = [&] { return stop != nullptr && stop->load(); };
  const auto hand_on = [&](std::unique_lock<std::mutex>& lock) {
    if (!finished || s.fresh.empty()) return;
    std::vector<Row> batch;
    for (std::size_t i : s.fresh) batch.push_back(s.rows[i]);
    s.fresh.clear();
    lock.unlock();
    finished(batch);
    lock.lock();
  };
  {
    std::unique_lock lock(s.m);
    for (int seen = -1; s.done < total && !s.failure;) {
      s.told.wait_for(lock, std::chrono::milliseconds(500), [&] { return s.done != seen || s.failure; });
      hand_on(lock);
      if (stopping()) {
        lock.unlock();
        if (wake) wake();
        for (auto& t : team) t.join();
        team.clear();
        lock.lock();
        hand_on(lock);
        break;
      }
      // seen moves with done whether or not anyone is told: else the wait returns at once
      // and this loop keeps the lock the workers need.
      if (s.done != seen) {
        seen = s.done;
        if (progress) {
          lock.unlock();
          progress(seen, total);
          lock.lock();
        }
      }
    }
    hand_on(lock);
  }
  for (auto& t : team) t.join();
  team.clear();
  if (s.failure) std::rethrow_exception(s.failure);
  {
    std::unique_lock lock(s.m);
    hand_on(lock);
  }
  std::vector<Row> out;
  for (std::size_t i = 0; i < s.rows.size(); ++i)
    if (s.complete[i]) out.push_back(s.rows[i]);
  if (progress && out.size() == s.rows.size()) progress(total, total);
  return out;
}

}  // namespace hhinc::boot
