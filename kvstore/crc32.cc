/*
 * Extends a CRC-32 digest over more bytes through libdeflate, returning it unchanged for an empty
 * span.
 */
#include "kvstore/crc32.h"

#include <libdeflate.h>

namespace quorvi::kvstore {

std::uint32_t extendCrc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return crc;
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace quorvi::kvstore
