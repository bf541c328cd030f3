#pragma once

namespace hhinc {

// Writes the estimate, its components and the model and data profiles: 77 files under the
// result directory, each replaced whole.
void outputresults();

}  // namespace hhinc
