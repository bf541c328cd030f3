#include "moments/StudyPanel.hpp"

#include <filesystem>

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
  const PanelLookup found = find_panel(p.manifest, study_dir, panel_path);
  if (found.changed) throw StudyPanelError(Kind::changed, found.message);
  if (found.path.empty()) throw StudyPanelError(Kind::not_found, found.message);
  try {
    p.read = read_panel(found.path, p.manifest.panel);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::changed, std::string(e.what()) + " (the study's panel.json names this panel)");
  }
  if (p.read.file.size != p.manifest.size || p.read.file.sha256 != p.manifest.sha256)
    throw StudyPanelError(Kind::changed, found.path + ": the panel changed since the moments were made (" +
                                             std::to_string(p.read.file.size) + " bytes, panel.json records " +
                                             std::to_string(p.manifest.size) +
                                             (p.read.file.size == p.manifest.size ? " but another SHA-256" : "") + ")");
  try {
    p.prepared = prepare_study(p.read, p.manifest);
  } catch (const PanelError& e) {
    throw StudyPanelError(Kind::changed, e.what());
  }
  p.set = build_moments(p.panel(), p.manifest.moments);
  return p;
}

}  // namespace hhinc::moments
