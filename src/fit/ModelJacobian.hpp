#pragma once
// The weighted residuals of the model and their exact derivatives with respect to the 53
// parameters, for any set of moments given by its labels and weights. Holds no state
// between calls and reads no global: one MomentModel may serve many threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "MomentWeight.hpp"

namespace hhinc::fit {

inline constexpr int nparams = 53;

// One moment per position k: age cell age[k] (1..36), year index year[k] (1..23), lag
// lag[k] (0 for a variance, else 1..25) and weight weight[k], the root of its count taken
// in single precision (moment_weight). All four spans have the same length.
struct MomentLayout {
  std::span<const std::int32_t> age, year, lag;
  std::span<const float> weight;
};

// sqrt(nobs) in single precision, as the objective weights a moment.
using hhinc::moment_weight;

class MomentModel {
public:
  // Copies the labels and weights. Throws std::invalid_argument with a one-line message
  // when the spans differ in length or a label lies outside the grid.
  explicit MomentModel(const MomentLayout& layout);

  int moments() const { return static_cast<int>(cells_.size()); }

  // fvec[k] = (cov[k] - model value) * weight[k] at x (53 values, x[0] = rho), the same
  // bits as the estimator's objective gives for the same moments. A lag beyond the cell's
  // history has the model value 0. cov and fvec hold moments() values.
  void residuals(const double* x, const double* cov, double* fvec) const;

  // d fvec[k] / d x[j] into jac[k + moments() * j]: column-major, moments() x 53.
  void jacobian(const double* x, double* jac) const;

  // The same derivatives row by row, each column scaled: jac[53 * k + j] =
  // d fvec[k] / d x[j] * scale[j] (the chain rule of a reparametrisation x = x(z) whose
  // Jacobian is diagonal).
  void jacobian_rows(const double* x, const double* scale, double* jac) const;

  // For each parameter j, grad[j] = sum_k J[k][j] f[k] and col2[j] = sum_k J[k][j]^2 over
  // the rows of jacobian(x) in moment order: the bits of forming J first and summing in
  // the run's mode (subnormals flushed, as the entries are formed), without holding J (a
  // moments() x 53 matrix is larger than a core's cache).
  void gradient_sums(const double* x, const double* f, double* grad, double* col2) const;

  // The model at one point, formed once and kept for evaluating its rows a range at a
  // time (a solve that takes the residuals in blocks asks for each block at the same x).
  // Owned by one caller; not shared between threads.
  class Point {
  public:
    Point();
    ~Point();
    Point(const Point&) = delete;
    Point& operator=(const Point&) = delete;
    struct Forms;  // defined where the model's forms are

  private:
    friend class MomentModel;
    std::unique_ptr<Forms> forms_;
  };
  // Rows begin..end-1 of residuals and jacobian_rows (jac holds (end - begin) rows of 53),
  // the same bits as those give; x is compared with the point's last x, so its forms are
  // rebuilt only when x moves.
  void residual_range(Point& at, const double* x, const double* cov, std::size_t begin, std::size_t end,
                      double* fvec) const;
  void jacobian_row_range(Point& at, const double* x, const double* scale, std::size_t begin, std::size_t end,
                          double* jac) const;

private:
  struct Cell {
    std::int8_t a, y, l;
  };
  template <class Store>
  void each_row(const double* x, Store store) const;

  std::vector<Cell> cells_;
  std::vector<std::int32_t> slot_;  // where the moment's model value lies among all of them
  std::vector<float> weight_;
};

// One-shot forms of the above (they build the MomentModel on every call).
void weighted_residuals(const double* x, const MomentLayout& layout, const double* cov, double* fvec);
void residual_jacobian(const double* x, const MomentLayout& layout, double* jac /* column-major m x 53 */);

}  // namespace hhinc::fit
