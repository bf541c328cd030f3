#pragma once
// A study's panel read again from what its panel.json records, checked against it and
// prepared as it says, with the moments hhinc-moments built from it: the one way every
// tool (hhinc's panel-based weightings, the report, the bootstrap, the comparison of
// models) gets back to a study's microdata.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Moments.hpp"
#include "moments/Manifest.hpp"
#include "moments/MomentBuilder.hpp"
#include "moments/Panel.hpp"

namespace hhinc::moments {

struct StudyPanel {
  Manifest manifest;
  PanelRead read;
  std::optional<Panel> prepared;  // the panel after trimming and first stage, when panel.json asks
  PanelMoments set;               // the panel's moments, as hhinc-moments built them
  // A batch study's moment k (0-based) -> its position in set, -1 if none; filled by
  // match_batch_moments, empty until then.
  std::vector<int> builder_row;
  // The households the moments come from.
  const Panel& panel() const { return prepared ? *prepared : read.panel; }
};

// Why a study's panel cannot be had. A tool that can go on without the panel does so for
// not_a_manifest and not_found; changed means the moments no longer rest on that file.
class StudyPanelError : public std::runtime_error {
public:
  enum class Kind {
    not_a_manifest,  // panel.json is there but not one hhinc-moments wrote
    not_found,       // the panel is nowhere panel.json or --panel says (a study moved without it)
    changed,         // a file there differs in size or SHA-256, cannot be read, or cannot be prepared
  };
  StudyPanelError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

private:
  Kind kind_;
};

// The study's households: the table kept beside the moments (panel.cache) when it is the
// read of this panel, else the panel found by find_panel and read in one pass, hashed
// once. The lookup's path is empty when the panel is not found (its message says why);
// a read that fails throws its PanelError.
PanelLookup read_households(const Manifest& m, const std::string& study_dir, const std::string& panel_path,
                            PanelRead* read);

// Prepares the read as the manifest says and builds its moments; throws PanelError.
void build_study_moments(StudyPanel& p);

// nullopt when study_dir has no panel.json. The panel is found by find_panel (panel_path,
// when not empty, in place of the recorded places). Throws StudyPanelError otherwise.
// any_set: also a study of moments other than the levels (set holds the panel's levels
// all the same; the caller builds its own set).
std::optional<StudyPanel> load_study_panel(const std::string& study_dir, const std::string& panel_path = "",
                                           bool any_set = false);

// Fills builder_row for a study of the batch model's moments: every moment of `data` must
// be the panel's (value and count), a moment outside the panel's grid without data. Else
// false, with `why_not` naming the first that differs.
bool match_batch_moments(StudyPanel& p, const MomentData& data, std::string& why_not);

}  // namespace hhinc::moments
