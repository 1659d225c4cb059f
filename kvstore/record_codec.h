#pragma once
// The one encoding of a record and the one measure of its length, used by every
// writer of records (appends, deletions, rewrites from the content start and
// the short values' records an encrypted write-back encodes anew):
//
//   key length K (varint) | key (K bytes) | value length V (varint) | value (V bytes)
//
// The value is the payload, preceded by the payload's varint length when it is
// length-wrapped (text and byte strings), and followed by a 4-byte expire stamp
// while the store has key expiry on. A deletion record has V = 0.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kvstore/kvstore_format.h"
#include "kvstore/record_writer.h"
#include "kvstore/varint.h"

namespace quorvi::kvstore {

// The value part of one record.
struct RecordValue {
  std::span<const std::uint8_t> payload;
  bool wrapped = false;                // preceded by the payload's varint length
  std::optional<std::uint32_t> stamp;  // the expire stamp, while expiry is on

  // V: the number of value bytes the record holds.
  [[nodiscard]] std::size_t length() const {
    std::size_t v = payload.size();
    if (wrapped) v += varint32Size(clamp(payload.size()));
    if (stamp) v += format::kExpireStampSize;
    return v;
  }
  // A length as the varint that writes it (lengths past 4 GiB are refused
  // before anything is written).
  [[nodiscard]] static std::uint32_t clamp(std::size_t n) {
    return n > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(n);
  }
};

// Bytes from a record's first byte to its first value byte.
[[nodiscard]] inline std::size_t recordHeaderLength(std::size_t keyLength, std::size_t valueLength) {
  return varint32Size(RecordValue::clamp(keyLength)) + keyLength + varint32Size(RecordValue::clamp(valueLength));
}

// The whole length of a record of a `keyLength`-byte key and `valueLength` value bytes.
[[nodiscard]] inline std::size_t recordLength(std::size_t keyLength, std::size_t valueLength) {
  return recordHeaderLength(keyLength, valueLength) + valueLength;
}

// Writes one record at the writer's position; raises RecordError as the writer
// does when the range is too short (bytes written before stay where they are).
inline void encodeRecord(RecordWriter& writer, std::string_view key, const RecordValue& value) {
  writer.writeBytes(key);
  writer.writeVarint32(RecordValue::clamp(value.length()));
  if (value.wrapped) writer.writeVarint32(RecordValue::clamp(value.payload.size()));
  writer.writeRaw(value.payload);
  if (value.stamp) writer.writeFixed32(*value.stamp);
}

}  // namespace quorvi::kvstore
