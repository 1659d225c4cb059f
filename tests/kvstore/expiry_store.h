#pragma once
// Store files as a writer with key expiry on leaves them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvstore/kvstore_format.h"
#include "tests/kvstore/crafted_store.h"

namespace quorvi::kvstore::testing {

// Writes the files of store `id` under `root` with `values` as stored (each a
// payload, then a u32 expiry stamp) and the meta file's expiry-enabled flag.
inline void writeExpiryStore(const std::string& root, const std::string& id,
                             const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& values) {
  std::vector<CraftedRecord> records;
  for (const auto& [key, value] : values) records.push_back({key, value});
  writeCraftedStore(root + "/" + id, records, format::kFlagExpiryEnabled);
}

}  // namespace quorvi::kvstore::testing
