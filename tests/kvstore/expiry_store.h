#pragma once
// Store files as a writer with key expiry on leaves them.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore::testing {

// Writes store `id` with `values` as stored (each a payload, then a u32
// expiry stamp) and sets the meta file's expiry-enabled flag.
inline void writeExpiryStore(
    const std::string& root, const std::string& id,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& values) {
  {
    auto store = openStore(root, id);
    for (const auto& [key, value] : values) ASSERT_TRUE(store->setRaw(key, value));
  }
  const std::string metaPath = root + "/" + id + ".crc";
  auto meta = readFile(metaPath);
  meta[104] = 1;  // expiry-enabled flag (meta version 4)
  writeFile(metaPath, meta);
}

}  // namespace quorvi::kvstore::testing
