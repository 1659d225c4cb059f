// Built instead of quorvi_strings.cc while the string storage library is not part of the build.
#include <stdexcept>

#include "bench/string_engine.h"

namespace quorvi::bench {

bool quorviStringEngineAvailable() { return false; }

std::unique_ptr<StringEngine> makeQuorviStringEngine() {
  throw std::invalid_argument("quorvi-bench was built without the string storage library");
}

}  // namespace quorvi::bench
