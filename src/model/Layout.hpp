#pragma once
// The parameters of a model on a grid: their names, order, starting values, which are
// fixed or bounded, and the role each plays in the model's formulas. The batch model on
// the batch grid has the batch run's 53 parameters in the batch run's order.
#include <limits>
#include <string>
#include <vector>

#include "core/Grid.hpp"
#include "model/ModelSpec.hpp"

namespace hhinc::model {

struct Parameter {
  std::string name;
  double start = 0;
  bool sign_free = false;  // enters only squared: its sign is not identified
  bool fixed = false;      // held at `start`
  double lower = -std::numeric_limits<double>::infinity();
  double upper = std::numeric_limits<double>::infinity();
};

// How a shock's sd is found in x for year index y: x[level[y]] times x[factor[y]] when
// factor[y] >= 0.
struct ShockIndex {
  std::vector<int> level, factor;  // by year index 1..years (element 0 unused)
};

class Layout {
public:
  // Joins a model and a grid; throws ModelError, naming the file and line of the setting
  // that does not fit the grid or names no parameter of the model.
  Layout(const ModelSpec& model_spec, const core::Grid& grid);

  const ModelSpec& model_spec() const { return model_spec_; }
  const core::Grid& grid() const { return grid_; }
  const std::vector<Parameter>& parameters() const { return params_; }
  std::size_t size() const { return params_.size(); }
  std::size_t free_count() const;
  int find(const std::string& name) const;  // -1 when the model has no such parameter
  std::vector<double> start() const;

  // Positions in x (-1: the model has no such term).
  int rho = -1, theta[3] = {-1, -1, -1}, b[5] = {-1, -1, -1, -1, -1};
  int vph = -1, covph = -1, vz0 = -1, epsage[3] = {-1, -1, -1};
  ShockIndex eta, eps;

private:
  int add(Parameter p);
  ShockIndex add_shocks(const ShockSpec& s, const std::string& sd, const std::string& factor, double level_start,
                        double factor_start);
  ModelSpec model_spec_;
  core::Grid grid_;
  std::vector<Parameter> params_;
};

}  // namespace hhinc::model
