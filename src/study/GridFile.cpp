/*
 * Reads the description of a grid and its moments from an input directory, and turns a grid back
 * into the JSON text that these readers accept. The grid and the kind of moments come from the
 * same file, each through its own read, and read_design joins them; without that file they are the
 * batch grid and levels. The design has to come first, because its size says how many values
 * read_moments takes from each of the five lists and its index says where each moment belongs.
 */
#include "study/GridFile.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "Parameters.hpp"
#include "platform/Channels.hpp"
#include "platform/ListRead.hpp"
#include "platform/RunError.hpp"

namespace hhinc::study {

namespace fs = std::filesystem;

std::optional<core::Grid> read_grid(const fs::path& inputdir) {
  const fs::path p = inputdir / grid_file;
  // With an error_code the existence test does not throw; a test that fails counts as no file.
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  std::ifstream in(p);
  if (!in) fail_on_channel(status::open_failure, "open failure", param::input_channel, p.string());
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    // A missing member, a wrong type and a refusal by Grid's constructor all end in the handler
    // below, which must not return since there is no grid to give back.
    return core::Grid(j.at("first_year").get<int>(), j.at("years").get<int>(), j.at("first_age").get<int>(),
                      j.at("ages").get<int>(), j.at("max_lag").get<int>());
  } catch (const std::exception& e) {
    fail_on_channel(status::conversion_error, "input conversion error", param::input_channel, p.string(),
                    std::string("not a grid: ") + e.what());
  }
}

namespace {
// The keys must stay those that read_grid looks up.
nlohmann::ordered_json grid_object(const core::Grid& g) {
  nlohmann::ordered_json j;
  j["first_year"] = g.first_year();
  j["years"] = g.years();
  j["first_age"] = g.first_age();
  j["ages"] = g.ages();
  j["max_lag"] = g.max_lag();
  return j;
}
}  // namespace

std::string grid_json(const core::Grid& g) { return grid_object(g).dump(2) + "\n"; }

std::string grid_json(const core::Grid& g, core::MomentKind kind) {
  nlohmann::ordered_json j = grid_object(g);
  // Levels are left unnamed, so their text is the same as from the overload without a kind;
  // read_moment_kind takes the missing member as levels.
  if (kind != core::MomentKind::levels) j["moments"] = core::kind_name(kind);
  return j.dump(2) + "\n";
}

core::MomentKind read_moment_kind(const fs::path& inputdir) {
  const fs::path p = inputdir / grid_file;
  std::error_code ec;
  if (!fs::exists(p, ec)) return core::MomentKind::levels;
  std::ifstream in(p);
  if (!in) fail_on_channel(status::open_failure, "open failure", param::input_channel, p.string());
  // Kept outside the try block so that an unknown name, tested after it, gets its own message
  // listing the choices.
  std::string name;
  try {
    const nlohmann::json j = nlohmann::json::parse(in);
    if (!j.contains("moments")) return core::MomentKind::levels;
    name = j.at("moments").get<std::string>();
  } catch (const std::exception& e) {
    fail_on_channel(status::conversion_error, "input conversion error", param::input_channel, p.string(),
                    std::string("not a grid: ") + e.what());
  }
  const auto kind = core::kind_from_name(name);
  if (!kind)
    fail_on_channel(status::conversion_error, "input conversion error", param::input_channel, p.string(),
                    "moments \"" + name + "\" is not levels, growth or levels+growth");
  return *kind;
}

// The grid and the kind may each be valid and still not fit together; an invalid_argument from the
// design is then reported against the grid file.
core::MomentDesign read_design(const fs::path& inputdir) {
  const core::Grid grid = read_grid(inputdir).value_or(core::Grid::batch());
  const core::MomentKind kind = read_moment_kind(inputdir);
  try {
    return core::MomentDesign(grid, kind);
  } catch (const std::invalid_argument& e) {
    fail_on_channel(status::conversion_error, "input conversion error", param::input_channel,
                    (inputdir / grid_file).string(), e.what());
  }
}

namespace {
template <class T>
void load(const fs::path& inputdir, const char* name, std::vector<T>& target, std::vector<std::string>& warnings) {
  // The target must already have its final size, since that is the number of values asked for.
  // Surplus values in the file give a warning and do not stop the run.
  InputChannel in(param::input_channel, (inputdir / name).string());
  const ListReadResult r = read_list(in, std::span<T>(target.data(), target.size()));
  in.close();
  if (std::string w = extra_values_warning(in.path(), r); !w.empty()) warnings.push_back(std::move(w));
}
}  // namespace

// The five files read onto the design's moments; every label must be one of the set's, once.
core::MomentSet read_moments(const fs::path& inputdir, const core::MomentDesign& d, std::vector<std::string>* warnings) {
  // Without a caller's list the warnings go to a local one and are dropped on return.
  std::vector<std::string> local;
  std::vector<std::string>& w = warnings ? *warnings : local;
  const core::Grid& grid = d.grid();
  const std::size_t n = d.size();
  // Position k in all five lists describes one moment.
  std::vector<std::int32_t> age(n), year(n), lag(n), nobs(n);
  std::vector<double> cov(n);
  load(inputdir, "age.txt", age, w);
  load(inputdir, "year.txt", year, w);
  load(inputdir, "cov.txt", cov, w);
  load(inputdir, "lag.txt", lag, w);
  load(inputdir, "nobs.txt", nobs, w);
  core::MomentSet set(d);
  const bool levels = d.kind() == core::MomentKind::levels;
  // Negative lags exist only in the combined set: with a largest lag of 10 it takes -10..10, the
  // other kinds 0..10.
  const int low = d.kind() == core::MomentKind::levels_growth ? -grid.max_lag() : 0;
  // Holds the 1-based number of the moment that took each place, 0 while it is free. If moments 4
  // and 9 share labels, the ninth finds a 4 and can name it.
  std::vector<std::size_t> seen(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    auto reject = [&](const std::string& what) {
      fail(status::invalid_moment, "invalid moment " + std::to_string(k + 1) + " (age cell " + std::to_string(age[k]) +
                                       ", year " + std::to_string(year[k]) + ", lag " + std::to_string(lag[k]) +
                                       ", count " + std::to_string(nobs[k]) + "): " + what + " (" +
                                       (levels ? "grid " + grid.describe() : d.describe()) + ")");
    };
    if (age[k] < 1 || age[k] > grid.ages()) reject("age cell outside 1.." + std::to_string(grid.ages()));
    if (year[k] < grid.first_year() || year[k] > grid.last_year())
      reject("calendar year outside " + std::to_string(grid.first_year()) + ".." + std::to_string(grid.last_year()));
    if (lag[k] < low || lag[k] > grid.max_lag()) reject("lag outside " + std::to_string(low) + ".." + std::to_string(grid.max_lag()));
    if (nobs[k] < 0) reject("negative observation count");
    // The year is passed counted from 1, so 1970 on a grid starting in 1968 is 3. Labels that are
    // each in range can still name no moment: age cell 2 with lag 3 would reach before the first
    // cell.
    const long i = d.index(age[k], year[k] - grid.first_year() + 1, lag[k]);
    if (i < 0)
      reject(levels ? "its lag reaches before the grid's first year or age cell"
                    : "not a moment of the set: its rows reach outside the grid's years or age cells");
    const auto u = static_cast<std::size_t>(i);
    if (seen[u] != 0) reject("same labels as moment " + std::to_string(seen[u]));
    seen[u] = k + 1;
    // Values go to the design's place and not to position k, so the files may list the moments in
    // any order. As n moments fill n places without a repeat, none is left empty.
    set.value[u] = cov[k];
    set.count[u] = nobs[k];
  }
  return set;
}

}  // namespace hhinc::study
