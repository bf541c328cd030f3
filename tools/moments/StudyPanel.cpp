/*
 * Gets a study's households back and rebuilds its moments from them, in a fixed order: manifest,
 * households (from the cache or the panel file), preparation, moments. A PanelError at any of
 * these stages becomes a StudyPanelError whose kind tells the caller which sort of failure it was.
 * Matching a batch study's moments is a separate last step, since it needs the rebuilt set.
 */
#include "moments/StudyPanel.hpp"

#include <filesystem>

#include "Parameters.hpp"
#include "moments/PanelCache.hpp"
#include "study/Study.hpp"

namespace hhinc::moments {

namespace fs = std::filesystem;

PanelLookup read_households(const Manifest& m, const std::string& study_dir, const std::string& panel_path,
                            PanelRead* read) {
  if (std::optional<PanelRead> kept = load_study_cache(m, study_dir, panel_path)) {
    *read = std::move(*kept);
    PanelLookup found;
    found.path = read->file.path;
    return found;
  }
  return read_study_panel(m, study_dir, panel_path, read);
}

void build_study_moments(StudyPanel& p) {
  // Preparation comes first: panel() returns the prepared panel once there is one, and the moments
  // must be built from that.
  p.prepared = prepare_study(p.read, p.manifest);
  p.set = build_moments(p.panel(), p.manifest.moments);
}

std::optional<StudyPanel> load_study_panel(const std::string& study_dir, const std::string& panel_path, bool any_set) {
  using Kind = StudyPanelError::Kind;
  std::error_code ec;
  // With an error_code, exists answers false on failure, so a manifest that cannot be examined
  // counts as absent.
  if (!fs::exists(study::Study(study_dir).manifest_file(), ec)) return std::nullopt;
  StudyPanel p;
  try {
    p.manifest = read_manifest(study_dir, any_set);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::not_a_manifest, e.what());
  }
  PanelLookup found;
  try {
    found = read_households(p.manifest, study_dir, panel_path, &p.read);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::changed, std::string(e.what()) + " (the study's panel.json names this panel)");
  }
  if (found.changed) throw StudyPanelError(Kind::changed, found.message);
  if (found.path.empty()) throw StudyPanelError(Kind::not_found, found.message);
  try {
    build_study_moments(p);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::changed, e.what());
  }
  return p;
}

bool match_batch_moments(StudyPanel& p, const MomentData& data, std::string& why_not) {
  p.builder_row.assign(nmoments, -1);
  for (int k = 0; k < param::nmoments; ++k) {
    const int b = moment_index(data.age(k + 1), data.year(k + 1), data.lag(k + 1));
    // Values are compared exactly, with no tolerance.
    const bool same = b >= 0 ? data.cov(k + 1) == p.set.value[static_cast<std::size_t>(b)] &&
                                   data.nobs(k + 1) == p.set.count[static_cast<std::size_t>(b)]
                             : data.nobs(k + 1) == 0;
    if (!same) {
      why_not = "the moments in inputdata/hhinc are not those of the panel in panel.json (moment " +
                std::to_string(k + 1) + ", age cell " + std::to_string(data.age(k + 1)) + ", year index " +
                std::to_string(data.year(k + 1)) + ", lag " + std::to_string(data.lag(k + 1)) + " differs)";
      // The entries before k are filled by now and the rest are -1, so builder_row is complete
      // only after true.
      return false;
    }
    p.builder_row[static_cast<std::size_t>(k)] = b;
  }
  return true;
}

}  // namespace hhinc::moments
