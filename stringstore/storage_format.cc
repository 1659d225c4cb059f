#include "stringstore/storage_format.h"

#include "platform/digest/md5.h"

namespace quorvi::stringstore {

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;
  }
  return units;
}

std::string valueFileName(std::string_view key) { return digest::md5Hex(key); }

}  // namespace quorvi::stringstore
