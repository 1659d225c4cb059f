#pragma once
// Store files written byte by byte, as a writer other than the store under test
// leaves them (one with key expiry on, whose values end with their stamps), so
// that a test starts from files whose every byte it chose. The layout is the
// one of kvstore_format.h; the digest is computed with the store's CRC-32.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/crc32.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"
#include "kvstore/meta_record.h"
#include "kvstore/store_naming.h"
#include "kvstore/varint.h"
#include "tests/kvstore/test_util.h"

namespace quorvi::kvstore::testing {

// One record of the content: `value` exactly as stored (an expiry writer's
// stamp included). An empty value is a deletion record.
struct CraftedRecord {
  std::string key;
  std::vector<std::uint8_t> value;
};

// `payload` followed by the little-endian u32 expire stamp (0 = never).
inline std::vector<std::uint8_t> withStamp(std::vector<std::uint8_t> payload, std::uint32_t stamp) {
  for (int i = 0; i < 4; ++i) payload.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
  return payload;
}

// Text as the string setter stores it: varint length, then the bytes.
inline std::vector<std::uint8_t> wrappedText(std::string_view text) {
  std::vector<std::uint8_t> out(5);
  out.resize(encodeVarint32(static_cast<std::uint32_t>(text.size()), out.data()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Writes the data file at `dataPath` and its meta file: the content is a
// 4-byte size holder and the records in order; the meta record is version 4,
// sequence 1, with `flags` (format::kFlagExpiryEnabled for an expiry writer)
// and the content's length and digest as current and last confirmed pair.
// Both files are whole pages long.
inline void writeCraftedStore(const std::string& dataPath, const std::vector<CraftedRecord>& records,
                              std::uint64_t flags) {
  std::vector<std::uint8_t> content = {0x80, 0x80, 0x80, 0x01};  // a size holder of 4 bytes
  std::uint8_t varint[5];
  for (const CraftedRecord& record : records) {
    std::size_t n = encodeVarint32(static_cast<std::uint32_t>(record.key.size()), varint);
    content.insert(content.end(), varint, varint + n);
    content.insert(content.end(), record.key.begin(), record.key.end());
    n = encodeVarint32(static_cast<std::uint32_t>(record.value.size()), varint);
    content.insert(content.end(), varint, varint + n);
    content.insert(content.end(), record.value.begin(), record.value.end());
  }
  const auto size = static_cast<std::uint32_t>(content.size());
  std::vector<std::uint8_t> data(roundToPages(format::kHeaderSize + content.size() + 1));
  putU32(data, format::kActualSizeOffset, size);
  std::copy(content.begin(), content.end(), data.begin() + format::kHeaderSize);
  writeFile(dataPath, data);

  MetaRecord meta;
  meta.digest = crc32Of(content);
  meta.version = format::kMetaVersionWritten;
  meta.sequence = 1;
  meta.actualSize = size;
  meta.lastConfirmedSize = size;
  meta.lastConfirmedDigest = meta.digest;
  meta.flags = flags;
  std::vector<std::uint8_t> metaFile(pageSize());
  encodeMetaRecord(meta, std::span(metaFile).first<format::kMetaRecordSize>());
  writeFile(metaPathOf(dataPath), metaFile);
}

}  // namespace quorvi::kvstore::testing
