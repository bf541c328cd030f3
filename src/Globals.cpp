#include "Globals.hpp"

#include <memory>

#include "ObjFunction.hpp"

namespace hhinc {

Globals g;

void reset_globals() {
  // Built on the heap: the state is far too large for a stack temporary.
  auto fresh = std::make_unique<Globals>();
  g = std::move(*fresh);
  forget_moment_index();
}

}  // namespace hhinc
