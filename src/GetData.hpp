#pragma once
#include <filesystem>
#include <memory>

#include "Moments.hpp"

namespace hhinc {

// Loads the 7912 moments from the five input files under `inputdir` on input channel 1
// and checks them. The diagnostics name each file as inputdir / name.
std::unique_ptr<const Moments> getdata(const std::filesystem::path& inputdir);

}  // namespace hhinc
