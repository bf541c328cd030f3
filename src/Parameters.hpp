#pragma once
// Build-time constants of the estimator: dimensions, paths, tolerance.
#include <cstdint>

namespace hhinc::param {

inline constexpr int nmoments = 7912;  // moments in every input file
inline constexpr int nages = 36;
inline constexpr int nyears = 23;
inline constexpr int nlags = 25;
inline constexpr int npar = 53;
inline constexpr int baseyear = 1986;  // calendar year of year index 0

inline constexpr double tol = 1.0e-6;  // the solver's tolerance

inline constexpr int input_channel = 1;
inline constexpr int output_channel = 3;
inline constexpr const char* inputdir = "../inputdata/hhinc/";
inline constexpr const char* outputdir = "../quilloutput/hhinc/";

}  // namespace hhinc::param
