#pragma once
// The household table of a panel as read, kept in a binary file beside a study's
// moments, so that later tools skip parsing the CSV. The file holds the panel's size and
// SHA-256 and the reading options it was read with; a loader that is given others, or
// finds a file it cannot use (missing, cut short, from another build), gets nothing and
// reads the panel instead. Values are stored as their bits: a loaded panel is the panel
// the reader gave.
#include <cstdint>
#include <optional>
#include <string>

#include "moments/Manifest.hpp"
#include "moments/Panel.hpp"
#include "study/Study.hpp"

namespace hhinc::moments {

// The file's name in a study directory.
inline constexpr const char* panel_cache_name = study::panel_cache_name;

// Writes read (its panel, counts, covariates, value labels and file) to path, aside
// first and renamed into place; throws PanelError(write_failed).
void write_panel_cache(const std::string& path, const PanelRead& read, const PanelOptions& options);

// The read stored at path when it was made from a panel of this size and SHA-256 with
// these options; nullopt otherwise.
std::optional<PanelRead> load_panel_cache(const std::string& path, const PanelOptions& options, std::uint64_t size,
                                          const std::string& sha256);

// A study's panel as STUDY_DIR/panel.cache keeps it, when the cache holds the read of the
// panel panel.json records (size, SHA-256, reading options) and one of the places the
// study's panel is looked for (find_panel's, given first) holds a file of that size
// modified last when it was read: the file is taken as unchanged without hashing it again.
// The read's path is that place. nullopt otherwise: read the panel then.
std::optional<PanelRead> load_study_cache(const Manifest& m, const std::string& study_dir, const std::string& given = "");

}  // namespace hhinc::moments
