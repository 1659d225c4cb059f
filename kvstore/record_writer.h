#pragma once
// RecordWriter: a bounds-checked writer of varints, fixed-width little-endian
// numbers and length-prefixed byte strings into a byte range (a mapped data file's
// content area, or a buffer in memory). Running out of room raises RecordError
// with a fixed message; bytes written before the failure stay where they are.
//
// The writer does not own the range. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kvstore/record_error.h"

namespace quorvi::kvstore {

class RecordWriter {
 public:
  explicit RecordWriter(std::span<std::uint8_t> bytes, std::size_t position = 0)
      : bytes_(bytes), position_(position) {}

  // Range full: "m_position: P m_size: S".
  void writeByte(std::uint8_t value);
  void writeVarint32(std::uint32_t value);
  // Non-negative as writeVarint32; negative as the 10-byte varint of the
  // sign-extended 64-bit value.
  void writeInt32(std::int32_t value);
  void writeFixed32(std::uint32_t value);
  void writeFixed64(std::uint64_t value);
  // Not enough room: "m_position: P, numberOfBytes: N, m_size: S".
  void writeRaw(std::span<const std::uint8_t> bytes);
  void writeRaw(std::string_view bytes) {
    writeRaw(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Varint of the length, then the bytes.
  void writeBytes(std::span<const std::uint8_t> bytes);
  void writeBytes(std::string_view bytes) {
    writeBytes(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  // Moves forward by n bytes; past the end: "OutOfSpace".
  void seek(std::size_t n);

  [[nodiscard]] std::size_t spaceLeft() const {
    return position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  }
  [[nodiscard]] std::size_t position() const { return position_; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  [[noreturn]] void throwFull() const;
  [[noreturn]] void throwNoRoom(std::size_t count) const;

  std::span<std::uint8_t> bytes_;
  std::size_t position_;
};

}  // namespace quorvi::kvstore
