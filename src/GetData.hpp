#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Moments.hpp"

namespace hhinc {

// Loads the 7912 moments from the five input files under `inputdir` on input channel 1
// and checks them. The diagnostics name each file as inputdir / name. A file holding more
// values than are read adds a warning line (without line feed) to `warnings`, when given.
std::unique_ptr<const Moments> getdata(const std::filesystem::path& inputdir,
                                       std::vector<std::string>* warnings = nullptr);

}  // namespace hhinc
