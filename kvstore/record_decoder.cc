/*
 * Holds the out-of-line decoder helpers. A random size holder is drawn with a chosen varint width.
 * Records are counted by rerunning decodeRecords. Three typed value decodings each read through a
 * RecordReader over the value bytes.
 */
#include "kvstore/record_decoder.h"

#include <cassert>
#include <random>

#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

std::uint32_t randomSizeHolder(std::size_t n) {
  // n indexes the size holder bound tables, so only 1 to 5 are valid.
  assert(n >= 1 && n <= 5 && "a varint32 takes 1 to 5 bytes");
  // Each thread seeds its own engine once, so no engine state is shared between threads.
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(0, 0x7fffffffu);
  const std::uint64_t r = draw(engine);
  const std::uint64_t lower = format::kSizeHolderLower[n];
  const std::uint64_t upper = format::kSizeHolderUpper[n];
  // The remainder keeps the result in [lower, upper).
  return static_cast<std::uint32_t>(lower + r % (upper - lower));
}

std::size_t countRecords(std::span<const std::uint8_t> content, std::size_t start, bool atStart) {
  // The walk of decodeRecords itself, counting instead of indexing.
  std::size_t count = 0;
  try {
    decodeRecords(content, start, atStart, [&count](std::string_view, const IndexEntry&) { ++count; });
  } catch (const RecordError&) {
    // The records before the malformed one are counted.
  }
  return count;
}

bool decodeBoolean(std::span<const std::uint8_t> value) {
  RecordReader reader(value);
  // Any nonzero varint reads as true, so the stored 0x01 gives true and 0x00 false.
  return reader.readVarint32() != 0;
}

double decodeNumber(std::span<const std::uint8_t> value) {
  RecordReader reader(value);
  return reader.readDouble();
}

std::span<const std::uint8_t> decodeWrapped(std::span<const std::uint8_t> value) {
  RecordReader reader(value);
  return reader.readBytes();
}

}  // namespace quorvi::kvstore
