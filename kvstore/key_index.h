#pragma once
// Key hashing shared by the stores' indexes, which keep slot tables:
// ContentIndex (plain) and EncryptedIndex.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
// The slot tables of the stores' indexes keep a 32-bit hash of each key in the
// slot, so that growing a table reads no key, and look keys up by probe.

// The 32-bit key hash a slot keeps.
[[nodiscard]] inline std::uint32_t slotKeyHash(std::string_view key) {
  const std::size_t h = KeyHash{}(key);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// A key looked up: its bytes and their slot hash, computed once.
struct KeyProbe {
  std::string_view key;
  std::uint32_t hash;
};

// Hashes a slot (anything with a `hash` member: slots and probes alike) by its
// kept 32-bit hash, spread over the 64 bits the table uses.
struct SlotHash {
  using is_transparent = void;
  template <class Item>
  std::size_t operator()(const Item& item) const {
    return (std::size_t{item.hash} << 32) | item.hash;
  }
};

}  // namespace quorvi::kvstore
