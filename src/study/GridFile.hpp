#pragma once
// A study's grid and its moment files. The grid is recorded in inputdata/hhinc/grid.json;
// a study without that file has the batch grid and is read exactly as the batch run
// reads it. Failures end the run with the batch run's statuses and diagnostics.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/Grid.hpp"
#include "core/MomentDesign.hpp"
#include "core/MomentSet.hpp"

namespace hhinc::study {

inline constexpr const char* grid_file = "grid.json";

// The grid recorded under inputdir, or nothing when no grid.json is there.
std::optional<core::Grid> read_grid(const std::filesystem::path& inputdir);
std::string grid_json(const core::Grid& grid);
// With the study's moment set: "moments": "growth" after the grid, none for levels.
std::string grid_json(const core::Grid& grid, core::MomentKind kind);
// The moment set grid.json records ("moments"); levels without the file or the entry.
core::MomentKind read_moment_kind(const std::filesystem::path& inputdir);
// The study's design: its grid (the batch grid without grid.json) and moment set.
core::MomentDesign read_design(const std::filesystem::path& inputdir);

// The five moment files of a study: age cell, calendar year, cov, lag and count, each
// holding one value per moment of its design (a grid: its level moments), in any order.
// Every label must be a moment of the design, once (a negative lag is a level with later
// growth). Warnings (a file with more values) are appended to `warnings`.
core::MomentSet read_moments(const std::filesystem::path& inputdir, const core::MomentDesign& design,
                             std::vector<std::string>* warnings = nullptr);

}  // namespace hhinc::study
