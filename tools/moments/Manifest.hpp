#pragma once
// A study directory made from a panel: the five moment files hhinc reads, the empty
// result directory, the run directory, and panel.json, which records the panel file
// (path, size, SHA-256) and every option, so that later tools can rebuild the same
// moments from the same microdata and refuse a panel that changed.
#include <string>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

struct Manifest {
  std::string path;  // absolute
  Format format = Format::csv;
  std::uint64_t size = 0;
  std::string sha256;
  PanelOptions panel;      // sep as used (detected or given)
  MomentOptions moments;
};

// The text of panel.json for a panel read with these options.
std::string manifest_text(const PanelRead& read, const PanelOptions& panel, const MomentOptions& moments,
                          const MomentSet& set);

// Reads STUDY_DIR/panel.json; throws PanelError(unreadable) for a missing or broken file.
Manifest read_manifest(const std::string& study_dir);

// Throws PanelError(unreadable) unless the file at m.path still has m's size and digest.
void verify_panel(const Manifest& m);

// Lays out the study directory and writes the moments and panel.json, replacing files of
// the same names. Throws PanelError(write_failed).
void write_study(const std::string& study_dir, const MomentSet& set, const std::string& manifest);

}  // namespace hhinc::moments
