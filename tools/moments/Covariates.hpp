#pragma once
// Observed characteristics read beside the value, one set per household-year slot of a
// Panel (same household order, same year slots), for the first-stage regression that
// replaces the value by its residual. Made by the reader, then only read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Parameters.hpp"

namespace hhinc::moments {

struct Covariates {
  std::vector<std::string> control_names;  // numeric columns, in the order given
  std::vector<std::string> factor_names;   // categorical columns, in the order given
  // Per factor, its levels as the file spells them, sorted; a code is an index here.
  std::vector<std::vector<std::string>> factor_levels;
  int years = param::nyears;  // year slots per household, the panel's
  // households x years x control_names.size(), slot-major: control(h, y, j).
  std::vector<double> controls;
  // households x years x factor_names.size(); -1 in a slot without a row.
  std::vector<std::int32_t> factors;

  bool empty() const { return control_names.empty() && factor_names.empty(); }
  std::size_t ncontrols() const { return control_names.size(); }
  std::size_t nfactors() const { return factor_names.size(); }
  double control(std::size_t h, int y, std::size_t j) const {
    return controls[(h * static_cast<std::size_t>(years) + static_cast<std::size_t>(y - 1)) * ncontrols() + j];
  }
  std::int32_t factor(std::size_t h, int y, std::size_t j) const {
    return factors[(h * static_cast<std::size_t>(years) + static_cast<std::size_t>(y - 1)) * nfactors() + j];
  }
};

}  // namespace hhinc::moments

// Either header may come first: Panel.hpp holds a Covariates in PanelRead.
#include "moments/Panel.hpp"
