/*
 * Finds a study on disk and answers questions about its contents. find settles root and run, from
 * which the paths follow; nothing is cached, so each question looks at the disk again.
 */
#include "study/Study.hpp"

#include <nlohmann/json.hpp>

#include "platform/TextFile.hpp"

namespace hhinc::study {

namespace fs = std::filesystem;

// run and looked_in are built from root, so root must stay declared first.
Study::Study(fs::path dir) : root(std::move(dir)), run(root / run_name), looked_in(root) {}

Study Study::find(const fs::path& dir) {
  fs::path d = fs::absolute(dir).lexically_normal();
  if (!d.has_filename()) d = d.parent_path();  // "run/" names "run"
  Study s(d);
  // Without inputdata/ the directory is taken as the run directory: /s/run gives root /s, while
  // looked_in stays /s/run.
  if (!fs::is_directory(s.inputdata())) {
    s.root = d.parent_path();
    s.run = d;
  }
  return s;
}

fs::path Study::model_file(const std::string& recorded) const {
  std::error_code ec;
  const fs::path p(recorded);
  if (p.is_absolute()) return fs::is_regular_file(p, ec) ? p : fs::path();
  // run comes first, so its file wins over one of the same name under root.
  for (const fs::path& base : {run, root})
    if (fs::is_regular_file(base / p, ec)) return base / p;
  return {};
}

bool Study::has_moments() const { return fs::is_directory(moments_dir()); }

std::optional<core::Grid> Study::recorded_grid() const { return read_grid(moments_dir()); }

core::Grid Study::grid() const { return recorded_grid().value_or(core::Grid::batch()); }

bool Study::has_fit_record() const {
  std::error_code ec;
  return fs::is_regular_file(fit_file(), ec);
}

std::optional<std::string> Study::fit_record_text() const {
  if (!has_fit_record()) return std::nullopt;
  return read_whole_file(fit_file());
}

std::optional<std::string> Study::recorded_model() const {
  const std::optional<std::string> text = fit_record_text();
  if (!text) return std::nullopt;
  // Parsing without exceptions yields a non-object for bad JSON, which the next test turns into
  // nullopt.
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object() || !j.contains("model") || !j.at("model").is_string()) return std::nullopt;
  return j.at("model").get<std::string>();
}

}  // namespace hhinc::study
