#include "Globals.hpp"

#include <memory>

namespace hhinc {

Globals g;

void reset_globals() {
  // Built on the heap: the state is far too large for a stack temporary.
  auto fresh = std::make_unique<Globals>();
  g = std::move(*fresh);
}

}  // namespace hhinc
