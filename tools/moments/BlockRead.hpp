#pragma once
// The panel reader's block-parallel path made visible for tests and benchmarks:
// read_panel takes it by itself for plain CSV files of 32 MB or more.
#include <cstddef>
#include <string>
#include <string_view>

#include "moments/Panel.hpp"

namespace hhinc::moments {

// read_panel (bytes.data() null) or read_panel_text (bytes, `path` naming them) cut into
// blocks of about block_bytes parsed on `threads` threads; *in_blocks tells whether the
// read kept to that path (else the serial read gave the result).
PanelRead read_panel_in_blocks(const std::string& path, std::string_view bytes, const PanelOptions& options,
                               std::size_t block_bytes, int threads, bool* in_blocks);

}  // namespace hhinc::moments
