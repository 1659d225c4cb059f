/*
 * Holds RecordReader's out-of-line reads. Every byte goes through readByte, or through an explicit
 * check against the bytes remaining, so a short range raises RecordError instead of reading past
 * its end.
 */
#include "kvstore/record_reader.h"

#include <bit>
#include <string>

namespace quorvi::kvstore {

void RecordReader::throwReachEnd() const {
  throw RecordError("reach end, m_position: " + std::to_string(position_) +
                    ", m_size: " + std::to_string(bytes_.size()));
}

std::int32_t RecordReader::readVarint32Slow() {
  std::uint32_t result = 0;
  // Five 7-bit groups, low group first; bits above 32 from the fifth byte shift out. For example,
  // 0xAC 0x02 gives 0x2C | (2 << 7) = 300.
  for (int shift = 0; shift < 35; shift += 7) {
    std::uint8_t b = readByte();
    result |= static_cast<std::uint32_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return static_cast<std::int32_t>(result);
  }
  // Five bytes with the continuation bit: a 64-bit varint; drop the upper bits.
  for (int i = 0; i < 5; ++i) {
    // Only the continuation bit is checked, because these bytes hold bits beyond 32.
    if ((readByte() & 0x80) == 0) return static_cast<std::int32_t>(result);
  }
  throw RecordError("InvalidProtocolBuffer malformed varint32");
}

std::uint32_t RecordReader::readFixed32() {
  std::uint32_t value = 0;
  // Little-endian: byte i fills bits 8i to 8i+7.
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(readByte()) << (8 * i);
  return value;
}

std::uint64_t RecordReader::readFixed64() {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(readByte()) << (8 * i);
  return value;
}

// bit_cast keeps the exact 8-byte pattern, so NaN payloads, infinities and -0 come back unchanged.
double RecordReader::readDouble() { return std::bit_cast<double>(readFixed64()); }

std::span<const std::uint8_t> RecordReader::readBytes() {
  std::int32_t length = readVarint32();
  if (length < 0) throw RecordError("InvalidProtocolBuffer negativeSize");
  auto n = static_cast<std::size_t>(length);
  // Comparing with size - position cannot overflow, because position never exceeds size.
  if (n > bytes_.size() - position_) throw RecordError("InvalidProtocolBuffer truncatedMessage");
  auto out = bytes_.subspan(position_, n);
  position_ += n;
  return out;
}

std::string_view RecordReader::readText() {
  auto bytes = readBytes();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void RecordReader::seek(std::size_t n) {
  // Uses the same remaining-bytes check as readBytes, so a seek never moves past the end.
  if (n > bytes_.size() - position_) throw RecordError("OutOfSpace");
  position_ += n;
}

}  // namespace quorvi::kvstore
