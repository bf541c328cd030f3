#pragma once

namespace hhinc {

// Loads the 7912 moments from the five input files into age, year (as year indexes),
// cov, lag and nobs, then checks that every moment has labels inside the model's grid,
// a count of at least 0 and labels no other moment has.
void getdata();

// Calendar years to year indexes, in place (32-bit arithmetic, wrapping).
void rebase_years();

// The label checks alone, on the moment arrays as they stand (year as year indexes).
void check_moments();

}  // namespace hhinc
