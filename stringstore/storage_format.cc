/*
 * Derives the value file names and measures value length for the inline limit.
 */
#include "stringstore/storage_format.h"

#include <algorithm>

#include "util/digest/md5.h"

namespace quorvi::stringstore {

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    // Each lead byte counts once and a four-byte lead (0xF0 or above) twice: "é😀" is C3 A9 F0 9F
    // 98 80, giving 1 + 2 = 3.
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::string valueFileName(std::string_view key) { return digest::md5Hex(key); }

// Accepts exactly what valueFileName produces, so upper-case digits do not match.
bool isValueFileName(std::string_view name) {
  return name.size() == 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace quorvi::stringstore
