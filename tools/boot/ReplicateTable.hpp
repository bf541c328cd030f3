#pragma once
// The rows of a bootstrap's replicates.csv, whatever the model: the parameters named by
// its header, one row per replicate. For what is computed from them (the spread, the
// intervals) rather than for resuming a run.
#include <filesystem>
#include <string>
#include <vector>

namespace hhinc::boot {

struct ReplicateTable {
  std::vector<std::string> names;  // the parameters, in the header's order
  struct Row {
    int replicate = 0;
    int info = 0;
    bool converged = false;
    std::vector<double> x;  // one value per name
  };
  std::vector<Row> rows;
  int unconverged() const;
};

// Reads replicates.csv; converged is info 0 for the robust solve, 1..3 for lmdif1.
// Throws BootError(missing_shards) naming the line that is not a row of the header.
ReplicateTable read_replicate_table(const std::filesystem::path& file, const std::string& solver);

}  // namespace hhinc::boot
