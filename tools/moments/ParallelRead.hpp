#pragma once
// The panel reader's block-parallel path made visible for tests: read_panel takes it by
// itself for plain CSV files of 32 MB or more.
#include <cstddef>
#include <string>
#include <string_view>

#include "moments/Panel.hpp"

namespace hhinc::moments {

// read_panel_text cut into blocks of about block_bytes parsed on `threads` threads;
// *in_blocks tells whether the read kept to that path (else it fell back to the serial
// read, which then gave the result).
PanelRead read_panel_text_in_blocks(std::string_view bytes, const PanelOptions& options, const std::string& name,
                                    std::size_t block_bytes, int threads, bool* in_blocks);

}  // namespace hhinc::moments
