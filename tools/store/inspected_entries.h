#pragma once
// The keys of an inspected store in one order: its live and its expired
// entries together, sorted by key, each marked as which it is.

#include <utility>

#include "kvstore/store_inspection.h"

namespace quorvi::tools {

// Calls visit(entry, expired) for every live and every expired entry of
// `inspection` in key order (both lists are sorted by key); stops when visit
// returns false.
template <class Visit>
void forEachEntry(const kvstore::StoreInspection& inspection, Visit&& visit) {
  auto live = inspection.entries.begin();
  auto expired = inspection.expiredEntries.begin();
  while (live != inspection.entries.end() || expired != inspection.expiredEntries.end()) {
    const bool takeExpired = live == inspection.entries.end() ||
                             (expired != inspection.expiredEntries.end() && expired->key < live->key);
    if (takeExpired) {
      if (!visit(*expired++, true)) return;
    } else {
      if (!visit(*live++, false)) return;
    }
  }
}

}  // namespace quorvi::tools
