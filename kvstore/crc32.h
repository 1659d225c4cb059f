#pragma once
// The content digest: CRC-32 as zlib's crc32 computes it (ISO 3309 polynomial,
// reflected, initial value and final complement all ones), here through
// libdeflate's carry-less-multiply implementation of the same function.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quorvi::kvstore {

// Continues `crc` (the digest of the bytes before) over `bytes`. extendCrc32(0, x)
// is the digest of x; the digest of no bytes is 0.
[[nodiscard]] std::uint32_t extendCrc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

[[nodiscard]] inline std::uint32_t crc32Of(std::span<const std::uint8_t> bytes) {
  return extendCrc32(0, bytes);
}

}  // namespace quorvi::kvstore
