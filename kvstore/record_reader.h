#pragma once
// RecordReader: a bounds-checked reader of varints, fixed-width little-endian
// numbers and length-prefixed byte strings over a byte range. Every failure raises
// RecordError with a fixed message naming the position and the range size.
//
// The reader does not own the bytes; the caller keeps them alive and unchanged.
// Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kvstore/record_error.h"

namespace quorvi::kvstore {

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next byte. At the end: "reach end, m_position: P, m_size: S".
  [[nodiscard]] std::uint8_t readByte() {
    if (position_ >= bytes_.size()) throwReachEnd();
    return bytes_[position_++];
  }

  // A varint of up to 5 significant bytes as a signed 32-bit number. After 5 bytes
  // with the high bit set, up to 5 more are read and dropped (a 10-byte negative
  // number reads as its low 32 bits); a tenth byte with the high bit set raises
  // "InvalidProtocolBuffer malformed varint32".
  [[nodiscard]] std::int32_t readVarint32() {
    if (position_ < bytes_.size() && bytes_[position_] < 0x80) {
      return static_cast<std::int32_t>(bytes_[position_++]);
    }
    return readVarint32Slow();
  }

  [[nodiscard]] std::uint32_t readFixed32();
  [[nodiscard]] std::uint64_t readFixed64();
  [[nodiscard]] double readDouble();

  // A varint length L, then L bytes (a view into the range). L negative:
  // "InvalidProtocolBuffer negativeSize"; fewer than L left:
  // "InvalidProtocolBuffer truncatedMessage".
  [[nodiscard]] std::span<const std::uint8_t> readBytes();

  // readBytes() seen as text; no UTF-8 check here.
  [[nodiscard]] std::string_view readText();

  // Moves forward by n bytes; past the end: "OutOfSpace".
  void seek(std::size_t n);

  [[nodiscard]] bool atEnd() const { return position_ == bytes_.size(); }
  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  [[noreturn]] void throwReachEnd() const;
  std::int32_t readVarint32Slow();

  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace quorvi::kvstore
