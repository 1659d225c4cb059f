#include "util/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace quorvi::text {

Utf8Char decodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t b0 = byte(at);
  Utf8Char out;
  out.length = 1;
  if (b0 < 0x80) {
    out.codePoint = b0;
    out.valid = true;
    return out;
  }
  // The lead byte fixes the number of continuation bytes and the range the first
  // of them must lie in; the narrowed ranges exclude overlong forms, surrogates
  // and code points above U+10FFFF.
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return out;  // C0, C1, F5..FF, or a stray continuation byte
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (at + k >= text.size()) {
      out.length = k;
      return out;
    }
    const std::uint8_t b = byte(at + k);
    if (b < lo || b > hi) {
      out.length = k;
      return out;
    }
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  out.codePoint = c;
  out.length = k;
  out.valid = true;
  return out;
}

bool isValidUtf8(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Stored values are mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decodeUtf8(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

}  // namespace quorvi::text
