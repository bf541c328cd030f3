#include "moments/StudyPanel.hpp"

#include <filesystem>

#include "moments/PanelCache.hpp"

namespace hhinc::moments {

std::optional<StudyPanel> load_study_panel(const std::string& study_dir, const std::string& panel_path, bool any_set) {
  namespace fs = std::filesystem;
  using Kind = StudyPanelError::Kind;
  std::error_code ec;
  if (!fs::exists(fs::path(study_dir) / "panel.json", ec)) return std::nullopt;
  StudyPanel p;
  try {
    p.manifest = read_manifest(study_dir, any_set);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::not_a_manifest, e.what());
  }
  // The household table kept beside the moments, when it is the read of this panel;
  // else the panel found and read in one pass, hashed once.
  if (std::optional<PanelRead> kept = load_study_cache(p.manifest, study_dir, panel_path)) {
    p.read = std::move(*kept);
  } else {
    PanelLookup found;
    try {
      found = read_study_panel(p.manifest, study_dir, panel_path, &p.read);
    } catch (const PanelError& e) {
      throw StudyPanelError(Kind::changed, std::string(e.what()) + " (the study's panel.json names this panel)");
    }
    if (found.changed) throw StudyPanelError(Kind::changed, found.message);
    if (found.path.empty()) throw StudyPanelError(Kind::not_found, found.message);
  }
  try {
    p.prepared = prepare_study(p.read, p.manifest);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::changed, e.what());
  }
  p.set = build_moments(p.panel(), p.manifest.moments);
  return p;
}

}  // namespace hhinc::moments
