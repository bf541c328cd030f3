#pragma once
// A study directory made from a panel: the five moment files hhinc reads, the empty
// result directory, the run directory, and panel.json, which records the panel file
// (path, size, SHA-256) and every option, so that later tools can rebuild the same
// moments from the same microdata and refuse a panel that changed.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"
#include "moments/Preparation.hpp"

namespace hhinc::moments {

struct Manifest {
  std::string path;           // absolute
  std::string relative_path;  // from the study directory; empty in manifests that predate it
  Format format = Format::csv;
  std::uint64_t size = 0;
  std::string sha256;
  PanelOptions panel;      // sep as used (detected or given)
  MomentOptions moments;
  PrepOptions prep;
  std::string version;     // of the hhinc-moments that wrote it; empty when not recorded
};

// The version hhinc-moments --version prints and panel.json records.
const char* version();

// The text of panel.json for a panel read with these options into study_dir (for the
// path relative to it), with what the preparation did.
std::string manifest_text(const PanelRead& read, const PanelOptions& panel, const MomentOptions& moments,
                          const PanelMoments& set, const PrepOptions& prep = {}, const PrepSummary& summary = {},
                          const std::string& study_dir = "");

// The panel the moments of a study are built from: the panel read, prepared as the
// manifest says; nullopt when there is nothing to prepare (the panel as read is it).
// Throws PanelError when the manifest asks for covariates the read does not hold.
std::optional<Panel> prepare_study(const PanelRead& read, const Manifest& m,
                                   std::span<const int> household_multiplicity = {}, PrepSummary* summary = nullptr);
// The study's moments from its raw panel: prepare_study, then build_moments with the
// same multiplicities (a bootstrap replicate passes its draw).
PanelMoments study_moments(const PanelRead& read, const Manifest& m, std::span<const int> household_multiplicity = {});

// Where a study's panel is now. given (a --panel PATH) when not empty; else the recorded
// absolute path, else the recorded path relative to the study: the first of them that
// holds the recorded size and SHA-256.
struct PanelLookup {
  std::string path;      // the panel to read; empty unless found
  bool changed = false;  // not found, and a candidate exists but is another file
  std::string message;   // when not found: where it looked and what to do
};
PanelLookup find_panel(const Manifest& m, const std::string& study_dir, const std::string& given = "");
// The places find_panel tries, in its order.
std::vector<std::string> panel_candidates(const Manifest& m, const std::string& study_dir, const std::string& given);

// find_panel and read_panel in one pass over the panel: each candidate of the recorded
// size is read (the read hashes it) until one has the recorded SHA-256, whose read goes
// to *read. A candidate whose read fails is hashed again only to tell a changed panel
// (the lookup says so) from a bad one (its PanelError propagates).
PanelLookup read_study_panel(const Manifest& m, const std::string& study_dir, const std::string& given, PanelRead* read);

// Reads STUDY_DIR/panel.json; throws PanelError(unreadable) for a missing or broken file,
// and for a study of moments other than the levels unless any_set (a caller that rebuilds
// the study's own set).
Manifest read_manifest(const std::string& study_dir, bool any_set = false);

// Throws PanelError(unreadable) unless the file at m.path still has m's size and digest.
void verify_panel(const Manifest& m);

// Lays out the study directory and writes the moments and panel.json. Every file is
// written aside first and renamed into place only when all are written, so a failure
// leaves an existing study as it was (and removes a study directory it created); throws
// PanelError(write_failed). A directory that holds moments of another panel, or of the
// same panel with other options (or no panel.json beside its moments), is refused with
// PanelError(study_exists) unless force. When the moments written differ from those
// that were there, what rests on the old ones goes: the results in quilloutput/hhinc,
// report/ and bootstrap/; the paths removed are returned.
// The moment files hold one line per level moment of the set's grid; a grid of another
// shape than the batch grid's is recorded in inputdata/hhinc/grid.json.
std::vector<std::string> write_study(const std::string& study_dir, const core::MomentSet& set, const std::string& manifest,
                                     bool force = false);
// The same with the texts of the files under inputdata/hhinc given by name (the five
// moment files of any moment set, and grid.json for a set other than the levels; a
// grid.json that names another set and is not among them is removed).
std::vector<std::string> write_study_files(const std::string& study_dir,
                                           const std::vector<std::pair<std::string, std::string>>& inputs,
                                           const std::string& manifest, bool force = false);

}  // namespace hhinc::moments
