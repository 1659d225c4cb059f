#pragma once
// KeyIndex: a hash map from a key held as std::string to its entry, with lookups
// by std::string_view that build no string. The encrypted store keeps its index
// this way (its keys are not readable in the mapped content); the plain store
// uses ContentIndex.

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

namespace quorvi::kvstore {

// Abseil's own string hashing (its std::string_view overload may fall back to
// std::hash when the library keeps a string_view type of its own).
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const {
    return absl::Hash<absl::string_view>{}(absl::string_view(key.data(), key.size()));
  }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

template <class Entry>
using KeyIndex = absl::flat_hash_map<std::string, Entry, KeyHash, KeyEqual>;

}  // namespace quorvi::kvstore
