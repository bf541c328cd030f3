#pragma once
// The moments of one study: labels, values and counts, checked and indexed once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FArray.hpp"
#include "Parameters.hpp"
#include "Profiles.hpp"

namespace hhinc {

// The five per-moment arrays, moment k at index k. `year` holds year indexes 1..23 once
// rebased.
struct MomentData {
  FArray<std::int32_t, param::nmoments> age, year, lag, nobs;
  FArray<double, param::nmoments> cov;
};

// The input files, one per moment array, in the order they are read: the label files
// hold whole numbers, cov.txt reals.
struct InputFile {
  const char* name;
  FArray<std::int32_t, param::nmoments> MomentData::*whole;  // null for the file of reals
  FArray<double, param::nmoments> MomentData::*real;         // null for a label file
};
inline constexpr InputFile input_files[] = {{"age.txt", &MomentData::age, nullptr},
                                            {"year.txt", &MomentData::year, nullptr},
                                            {"cov.txt", nullptr, &MomentData::cov},
                                            {"lag.txt", &MomentData::lag, nullptr},
                                            {"nobs.txt", &MomentData::nobs, nullptr}};

// Calendar years to year indexes, in place (32-bit arithmetic, wrapping).
void rebase_years(MomentData& data);

// Every moment must have labels inside the model's grid, a count of at least 0 and labels
// no other moment has; ends the run with "invalid moment" otherwise.
void check_moments(const MomentData& data);

// A checked moment set, read-only once built: each moment's cell in a LagCube, its weight
// (the single-precision root of its count) and the data profiles, formed once.
class Moments {
public:
  // Checks the data (see check_moments) and indexes it.
  explicit Moments(std::unique_ptr<const MomentData> data);

  const MomentData& data() const { return *data_; }
  int count() const { return param::nmoments; }
  // Moment k = 1..7912.
  std::size_t cell(int k) const { return index_->cell[static_cast<std::size_t>(k - 1)]; }
  float weight(int k) const { return index_->weight[static_cast<std::size_t>(k - 1)]; }
  // datavy (lag 0) and datacovy: each moment's value in its cell, 0 where no moment is.
  const LagCube& data_profiles() const { return index_->data_profiles; }

  // Moments whose lag reaches before age cell 1 or before year 1: the model gives them 0.
  int before_sample() const { return before_sample_; }
  // Moments with a count above 0, the only ones that weigh in the fit.
  int weighted() const { return weighted_; }

private:
  struct Index {
    std::uint32_t cell[param::nmoments];
    float weight[param::nmoments];
    LagCube data_profiles;
  };
  std::unique_ptr<const MomentData> data_;
  std::unique_ptr<Index> index_;
  int before_sample_ = 0, weighted_ = 0;
};

}  // namespace hhinc
