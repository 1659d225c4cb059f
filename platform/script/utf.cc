/*
 * Converts between UTF-16 code units and UTF-8 bytes in two private walks, each taking a flag.
 * fromUtf16 joins surrogate pairs into code points and encodes them with appendUtf8. toUtf16
 * decodes through the shared UTF-8 decoder and splits code points above U+FFFF back into pairs.
 * The public functions only choose the flag: when it is set, lone surrogates survive a round trip
 * in their three-byte form; when it is clear, they become U+FFFD.
 */
#include "platform/script/utf.h"

#include <cstdint>
#include <optional>

#include "util/text/utf8.h"

namespace quorvi::script {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Picks 1 to 4 bytes by range. For example, U+00E9 is below 0x800, so it takes two bytes:
// 0xC0|0x03 and 0x80|0x29, that is C3 A9.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The one walk behind utf16ToUtf8 and utf16ToWtf8: a lone surrogate becomes
// U+FFFD or keeps its own (three-byte) encoding.
std::string fromUtf16(std::u16string_view text, bool keepLoneSurrogates) {
  std::string out;
  // Reserves one byte per unit, which is only a lower bound because non-ASCII units take two or
  // three bytes.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (isHigh(u) && i + 1 < text.size() && isLow(text[i + 1])) {
      // Joins a pair. For D83D DE00, (0x3D << 10) + 0x200 + 0x10000 gives 0x1F600.
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00));
      ++i;
    } else if (isHigh(u) || isLow(u)) {
      appendUtf8(out, keepLoneSurrogates ? static_cast<char32_t>(u) : kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

// The three-byte encoding of a surrogate at `i`: ED, then A0..BF, then 80..BF.
std::optional<char16_t> surrogateAt(std::string_view text, std::size_t i) {
  if (i + 3 > text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[i]);
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  // Rebuilds the unit from the low six bits of each trailing byte. Since b1 is A0..BF, the result
  // always lies in D800..DFFF.
  return static_cast<char16_t>(0xD000 | ((b1 & 0x3F) << 6) | (b2 & 0x3F));
}

// The one walk behind utf8ToUtf16 and wtf8ToUtf16.
std::u16string toUtf16(std::string_view text, bool keepSurrogates) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (keepSurrogates) {
      // Tried before the decoder so that the three-byte surrogate form is kept as that unit rather
      // than being decoded.
      if (const std::optional<char16_t> surrogate = surrogateAt(text, i)) {
        out.push_back(*surrogate);
        i += 3;
        continue;
      }
    }
    const quorvi::text::Utf8Char decoded = quorvi::text::decodeUtf8(text, i);
    // Each decoder step yields exactly one code point, and an invalid step yields one U+FFFD.
    i += decoded.length;
    char32_t c = decoded.valid ? decoded.codePoint : kReplacement;
    if (c >= 0x10000) {
      // Splits a supplementary code point. For 0x1F600, subtracting 0x10000 leaves 0xF600, giving
      // D800 + 0x3D = D83D and DC00 + 0x200 = DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

std::string utf16ToUtf8(std::u16string_view text) { return fromUtf16(text, false); }
std::string utf16ToWtf8(std::u16string_view text) { return fromUtf16(text, true); }
std::u16string utf8ToUtf16(std::string_view text) { return toUtf16(text, false); }
std::u16string wtf8ToUtf16(std::string_view text) { return toUtf16(text, true); }

bool hasLoneSurrogate(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips a valid pair as a whole so that its low half is not taken for a lone surrogate on the
    // next step.
    if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) {
      ++i;
    } else if (isHigh(text[i]) || isLow(text[i])) {
      return true;
    }
  }
  return false;
}

}  // namespace quorvi::script
