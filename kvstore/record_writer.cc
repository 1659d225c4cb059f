/*
 * Holds RecordWriter's writes. Each write either checks the room up front or writes byte by byte
 * through writeByte, which throws once the range is full. Either way a failure leaves the bytes
 * written before it in place, and a varint may be cut partway. The constructor accepts any
 * position, so code here guards against a position past the end.
 */
#include "kvstore/record_writer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kvstore/varint.h"

namespace quorvi::kvstore {

void RecordWriter::throwFull() const {
  throw RecordError("m_position: " + std::to_string(position_) +
                    " m_size: " + std::to_string(bytes_.size()));
}

void RecordWriter::throwNoRoom(std::size_t count) const {
  throw RecordError("m_position: " + std::to_string(position_) + ", numberOfBytes: " +
                    std::to_string(count) + ", m_size: " + std::to_string(bytes_.size()));
}

void RecordWriter::writeByte(std::uint8_t value) {
  if (position_ >= bytes_.size()) throwFull();
  bytes_[position_++] = value;
}

void RecordWriter::writeVarint32(std::uint32_t value) {
  // Five bytes is the longest varint32, so with that much room encodeVarint32 writes without
  // per-byte checks; min keeps a position past the end from underflowing.
  if (bytes_.size() - std::min(position_, bytes_.size()) >= 5) {
    position_ += encodeVarint32(value, bytes_.data() + position_);
    return;
  }
  // Emits the low 7 bits with the continuation bit while more remain: 300 becomes 0xAC 0x02.
  while (value >= 0x80) {
    writeByte(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  writeByte(static_cast<std::uint8_t>(value));
}

void RecordWriter::writeInt32(std::int32_t value) {
  if (value >= 0) {
    writeVarint32(static_cast<std::uint32_t>(value));
    return;
  }
  // Sign-extended to 64 bits and written as ten groups; for example, -1 becomes nine 0xFF bytes,
  // then 0x01.
  auto wide = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  for (int i = 0; i < 9; ++i) {
    writeByte(static_cast<std::uint8_t>((wide & 0x7f) | 0x80));
    wide >>= 7;
  }
  writeByte(static_cast<std::uint8_t>(wide & 0x7f));
}

void RecordWriter::writeFixed32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) writeByte(static_cast<std::uint8_t>(value >> (8 * i)));
}

void RecordWriter::writeFixed64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) writeByte(static_cast<std::uint8_t>(value >> (8 * i)));
}


void RecordWriter::writeRaw(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > spaceLeft()) throwNoRoom(bytes.size());
  // Skipped for an empty span, whose data pointer may be null.
  if (!bytes.empty()) std::memcpy(bytes_.data() + position_, bytes.data(), bytes.size());
  position_ += bytes.size();
}

void RecordWriter::writeBytes(std::span<const std::uint8_t> bytes) {
  writeVarint32(static_cast<std::uint32_t>(bytes.size()));
  writeRaw(bytes);
}

void RecordWriter::seek(std::size_t n) {
  if (n > spaceLeft()) throw RecordError("OutOfSpace");
  position_ += n;
}

}  // namespace quorvi::kvstore
