#pragma once
// The report's HTML page: what the reader must know first, the fit, the estimates, the
// robust solve's check and the figures.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report/Estimate.hpp"
#include "report/Figures.hpp"
#include "report/Tables.hpp"

namespace hhinc::report {

// What the reader must know before trusting the numbers.
struct Caveats {
  bool nothing_to_fit = false;
  bool not_converged = false;
  int unidentified = 0;
  std::vector<int> small_cells;  // x(i) whose variance comes mostly from small cells
  bool clustered_band = false;   // the lag figure's band is clustered by household
  // What makes the estimate other than an interior point (an explosive AR(1), a level
  // gone to 0, variances at their boundary), one sentence each.
  std::vector<std::string> findings;
  // x(i) at a boundary of theirs (a variance at 0): shown so, not as unidentified.
  std::vector<int> at_boundary;
  std::vector<std::string> bootstrap;  // the bootstrap's warnings, plain text
};

std::string html_escape(const std::string& s);

// The page's head and style, up to the opening of its body.
std::string page_head();

void write_page(const std::filesystem::path& out, const Study& study, const Estimate& e, const Summaries& s,
                const StandardErrors& se, const std::optional<BootstrapSummary>& boot, const RobustCheck& check,
                const std::vector<Figure>& figs, const Caveats& caveats);

}  // namespace hhinc::report
