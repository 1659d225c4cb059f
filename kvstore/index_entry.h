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
