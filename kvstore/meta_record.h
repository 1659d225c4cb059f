#pragma once
// MetaRecord: the 112-byte record at the start of a store's meta file. It holds
// the digest and length of the data file's content, the sequence number of full
// rewrites, the cipher's initialisation vector, the last confirmed length and
// digest, and a flags word. Layout in kvstore_format.h.

#include <array>
#include <cstdint>
#include <span>

#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

struct MetaRecord {
  std::uint32_t digest = 0;
  std::uint32_t version = 0;
  std::uint32_t sequence = 0;
  std::array<std::uint8_t, format::kMetaIvSize> iv{};
  std::uint32_t actualSize = 0;
  std::uint32_t lastConfirmedSize = 0;
  std::uint32_t lastConfirmedDigest = 0;
  std::array<std::uint32_t, format::kMetaReservedWords> reserved{};
  std::uint64_t flags = 0;

  friend bool operator==(const MetaRecord&, const MetaRecord&) = default;
};

// Reads a record from the first 112 bytes of `bytes` (little-endian fields).
[[nodiscard]] MetaRecord decodeMetaRecord(std::span<const std::uint8_t, format::kMetaRecordSize> bytes);

// Writes all 112 bytes of `record` into `out`.
void encodeMetaRecord(const MetaRecord& record, std::span<std::uint8_t, format::kMetaRecordSize> out);

// Little-endian helpers over raw bytes, shared by the meta and data file code.
[[nodiscard]] inline std::uint32_t loadU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void storeU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}
[[nodiscard]] inline std::uint64_t loadU64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(loadU32(p)) | (static_cast<std::uint64_t>(loadU32(p + 4)) << 32);
}
inline void storeU64(std::uint8_t* p, std::uint64_t v) {
  storeU32(p, static_cast<std::uint32_t>(v));
  storeU32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace quorvi::kvstore
