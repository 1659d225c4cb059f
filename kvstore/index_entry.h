#pragma once
// IndexEntry: where a live key's current record lies in an unencrypted store's
// content. The value is content[position + headerLength, + valueLength).

#include <cstddef>
#include <cstdint>

namespace quorvi::kvstore {

// Header length and key length are 16-bit fields; longer records are refused.
inline constexpr std::size_t kMaxHeaderLength = 0xffff;

struct IndexEntry {
  std::uint16_t headerLength = 0;  // key-length varint, key and value-length varint
  std::uint16_t keyLength = 0;
  std::uint32_t valueLength = 0;
  std::uint32_t position = 0;  // first byte of the record, from the content start

  [[nodiscard]] std::size_t recordLength() const { return std::size_t{headerLength} + valueLength; }
  [[nodiscard]] std::size_t valueOffset() const { return std::size_t{position} + headerLength; }
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

}  // namespace quorvi::kvstore

#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"

namespace quorvi::kvstore {

// Transparent hashing so that lookups by std::string_view need no std::string.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return absl::Hash<std::string_view>{}(key); }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// The key index: live key to its entry.
template <class Entry>
using KeyIndex = absl::flat_hash_map<std::string, Entry, KeyHash, KeyEqual>;

}  // namespace quorvi::kvstore
