// The key-value store's record reader on raw bytes, two ways:
//   1. the fuzz input as store content: decodeRecords walks it from the content
//      start; every record it hands out lies inside the content with the key
//      where the entry says, and the typed decodings of each value either
//      succeed within the value's bytes or raise RecordError;
//   2. the first bytes of the input as a script of reads (byte, varint, fixed32,
//      fixed64, double, length-prefixed bytes, seek) over the whole input: each
//      read stays within the range, and a failure is a RecordError, never
//      anything else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "kvstore/record_decoder.h"
#include "kvstore/record_error.h"
#include "kvstore/record_reader.h"

namespace quorvi::fuzz {
namespace {

using kvstore::RecordError;
using kvstore::RecordReader;

bool within(std::span<const std::uint8_t> outer, std::span<const std::uint8_t> inner) {
  return inner.empty() || (inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size());
}

void decodeContent(std::span<const std::uint8_t> content) {
  std::size_t records = 0;
  std::size_t lastEnd = 0;
  try {
    kvstore::decodeRecords(content, 0, true, [&](std::string_view key, const kvstore::IndexEntry& entry) {
      ++records;
      const std::size_t end = std::size_t{entry.position} + entry.headerLength + entry.valueLength;
      QUORVI_FUZZ_CHECK(end <= content.size(), "record " + std::to_string(records) + " ends past the content");
      QUORVI_FUZZ_CHECK(entry.position >= lastEnd, "records overlap");
      QUORVI_FUZZ_CHECK(entry.keyLength == key.size() && !key.empty(), "key length");
      QUORVI_FUZZ_CHECK(entry.headerLength > entry.keyLength, "header shorter than its key");
      QUORVI_FUZZ_CHECK(key.data() >= reinterpret_cast<const char*>(content.data()) + entry.position &&
                            key.data() + key.size() <= reinterpret_cast<const char*>(content.data()) + end,
                        "key outside its record");
      lastEnd = end;
      const std::span<const std::uint8_t> value =
          content.subspan(entry.position + entry.headerLength, entry.valueLength);
      try {
        (void)kvstore::decodeBoolean(value);
      } catch (const RecordError&) {
      }
      try {
        (void)kvstore::decodeNumber(value);
      } catch (const RecordError&) {
      }
      try {
        const std::span<const std::uint8_t> wrapped = kvstore::decodeWrapped(value);
        QUORVI_FUZZ_CHECK(within(value, wrapped), "wrapped bytes outside the value");
      } catch (const RecordError&) {
      }
    });
  } catch (const RecordError& e) {
    QUORVI_FUZZ_CHECK(std::string_view(e.what()).size() > 0, "a RecordError without a message");
  }
}

void runScript(std::span<const std::uint8_t> bytes) {
  const std::size_t scriptLength = bytes.empty() ? 0 : std::size_t{bytes[0]} % 32;
  RecordReader reader(bytes);
  for (std::size_t i = 1; i <= scriptLength && i < bytes.size(); ++i) {
    const std::size_t before = reader.position();
    try {
      switch (bytes[i] % 8) {
        case 0: (void)reader.readByte(); break;
        case 1: (void)reader.readVarint32(); break;
        case 2: (void)reader.readFixed32(); break;
        case 3: (void)reader.readFixed64(); break;
        case 4: (void)reader.readDouble(); break;
        case 5: {
          const std::span<const std::uint8_t> got = reader.readBytes();
          QUORVI_FUZZ_CHECK(within(bytes, got), "readBytes outside the range");
          break;
        }
        case 6: {
          const std::string_view text = reader.readText();
          QUORVI_FUZZ_CHECK(within(bytes, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
                            "readText outside the range");
          break;
        }
        default: reader.seek(bytes[i] / 8); break;
      }
    } catch (const RecordError&) {
      // A failed read may have consumed bytes, but never past the end.
    }
    QUORVI_FUZZ_CHECK(reader.position() <= reader.size(), "position past the end");
    QUORVI_FUZZ_CHECK(reader.position() >= before, "position went back");
    QUORVI_FUZZ_CHECK(reader.atEnd() == (reader.position() == bytes.size()), "atEnd");
  }
}

int kvRecordReaderTarget(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  decodeContent(bytes);
  runScript(bytes);
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(kv_record_reader, quorvi::fuzz::kvRecordReaderTarget)
