#pragma once
// Base-128 varints: 7 bits a byte, least significant group first, the high bit set
// on every byte but the last.

#include <cstddef>
#include <cstdint>

namespace quorvi::kvstore {

// The number of bytes of the shortest varint of `value` (1 to 5).
[[nodiscard]] constexpr std::size_t varint32Size(std::uint32_t value) {
  if (value < (1u << 7)) return 1;
  if (value < (1u << 14)) return 2;
  if (value < (1u << 21)) return 3;
  if (value < (1u << 28)) return 4;
  return 5;
}

// Writes the shortest varint of `value` at `out` (room for 5 bytes); returns the
// number of bytes written.
inline std::size_t encodeVarint32(std::uint32_t value, std::uint8_t* out) {
  std::size_t n = 0;
  while (value >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(value | 0x80);
    value >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(value);
  return n;
}

}  // namespace quorvi::kvstore
