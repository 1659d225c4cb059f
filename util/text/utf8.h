#pragma once
// UTF-8 decoding and validation: the one rule every part of the host uses to
// decide whether bytes are text.
//
// Well-formed means what Unicode calls well-formed UTF-8: no overlong forms, no
// encoded surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no sequence cut
// short. The stores use it to refuse bytes that are not text, the script
// binding to decide what becomes U+FFFD. Pure functions, safe from any thread.

#include <cstddef>
#include <string_view>

namespace quorvi::text {

// One step of decoding: the character found and how many bytes it took.
struct Utf8Char {
  char32_t codePoint = 0;  // meaningful only when `valid`
  std::size_t length = 0;  // at least 1
  bool valid = false;
};

// Decodes the character that starts at byte `at` (which must be below
// text.size()). An ill-formed start consumes its maximal subpart, the longest
// prefix that could still begin a well-formed sequence (at least one byte), so
// that each ill-formed run becomes exactly one replacement character, as a
// text decoder does.
[[nodiscard]] Utf8Char decodeUtf8(std::string_view text, std::size_t at);

// True when `text` is well-formed UTF-8 (see above). The empty text is.
[[nodiscard]] bool isValidUtf8(std::string_view text);

}  // namespace quorvi::text
