#include "kvstore/record_decoder.h"

#include <random>

#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

std::uint32_t randomSizeHolder(std::size_t n) {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> draw(0, 0x7fffffffu);
  const std::uint64_t r = draw(engine);
  const std::uint64_t lower = format::kSizeHolderLower[n];
  const std::uint64_t upper = format::kSizeHolderUpper[n];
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

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace quorvi::kvstore
