// Mutex: the report of a broken rule.

#include "kvstore/mutex.h"

#include <cstdio>
#include <cstdlib>

namespace quorvi::kvstore {

void Mutex::fault(const char* what) const {
  std::fprintf(stderr, "kvstore mutex %p: %s\n", static_cast<const void*>(this), what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvi::kvstore
