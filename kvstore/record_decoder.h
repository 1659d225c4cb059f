#pragma once
// Decoding of a store's content into (key, IndexEntry) pairs, shared by the store
// and the read-only inspection. Also the size holder and the value decodings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/index_entry.h"
#include "kvstore/record_reader.h"
#include "util/text/utf8.h"

namespace quorvi::kvstore {

// A reader over `content` standing at its first record: after the size holder
// from the content start (`atStart`), at `start` otherwise. Raises RecordError
// as the reader does.
[[nodiscard]] inline RecordReader firstRecordReader(std::span<const std::uint8_t> content, std::size_t start,
                                                    bool atStart) {
  RecordReader reader(content);
  if (atStart) {
    (void)reader.readVarint32();
  } else {
    reader.seek(start);
  }
  return reader;
}

// Walks the records of `content` (content bytes 0 to the actual size). From the
// content start (`start` == 0 and `atStart`) the size holder is read and dropped;
// otherwise decoding begins at `start`. For each record calls
// onRecord(key, entry); entry.valueLength == 0 marks a deletion record. Raises
// RecordError on the first malformed record (the records before it were handed
// out already), including a record header too long for the index fields.
template <class OnRecord>
void decodeRecords(std::span<const std::uint8_t> content, std::size_t start, bool atStart, OnRecord&& onRecord) {
  RecordReader reader = firstRecordReader(content, start, atStart);
  while (!reader.atEnd()) {
    const std::size_t position = reader.position();
    std::string_view key = reader.readText();
    if (key.empty()) continue;
    const std::int32_t length = reader.readVarint32();
    if (length < 0) throw RecordError("InvalidProtocolBuffer negativeSize");
    const std::size_t header = reader.position() - position;
    reader.seek(static_cast<std::size_t>(length));
    if (header > kMaxHeaderLength || key.size() > kMaxHeaderLength) {
      throw RecordError("record header of " + std::to_string(header) + " bytes at position " +
                        std::to_string(position) + " exceeds the index limit");
    }
    IndexEntry entry;
    entry.headerLength = static_cast<std::uint16_t>(header);
    entry.keyLength = static_cast<std::uint16_t>(key.size());
    entry.valueLength = static_cast<std::uint32_t>(length);
    entry.position = static_cast<std::uint32_t>(position);
    onRecord(key, entry);
  }
}

// The number of records decodeRecords hands out for the same arguments
// (deletion records included; up to the first malformed one), counted by the
// same walk, so that an index can be sized once before decoding.
[[nodiscard]] std::size_t countRecords(std::span<const std::uint8_t> content, std::size_t start, bool atStart);

// A random size holder value whose varint takes exactly `n` bytes (1 to 5).
[[nodiscard]] std::uint32_t randomSizeHolder(std::size_t n);

// The value decodings of typed reads. Each raises RecordError as the reader does.
[[nodiscard]] bool decodeBoolean(std::span<const std::uint8_t> value);
[[nodiscard]] double decodeNumber(std::span<const std::uint8_t> value);
// The length-wrapped bytes (a view into `value`).
[[nodiscard]] std::span<const std::uint8_t> decodeWrapped(std::span<const std::uint8_t> value);

// Whether `text` is well-formed UTF-8 (the host's one rule, in util/text).
using quorvi::text::isValidUtf8;

}  // namespace quorvi::kvstore
