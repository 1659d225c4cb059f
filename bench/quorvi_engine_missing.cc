// Built instead of quorvi_engine.cc while the store library is not part of the build.
#include <stdexcept>

#include "bench/quorvi_engine.h"

namespace quorvi::bench {

bool quorviEngineAvailable(bool /*encrypted*/) { return false; }

std::unique_ptr<Engine> makeQuorviEngine(bool /*encrypted*/) {
  throw std::invalid_argument("quorvi-bench was built without the key-value store library");
}

}  // namespace quorvi::bench
