#pragma once
// Conversions between UTF-8 and UTF-16 that keep every character, U+0000 included.
//
// Script strings are sequences of UTF-16 code units and may hold lone surrogates;
// native text is UTF-8. Both directions work on explicit lengths, never on a
// NUL-terminated form. Pure functions, no engine involved.

#include <string>
#include <string_view>

#include "util/text/utf8.h"

namespace quorvi::script {

// UTF-16 to UTF-8. A lone surrogate (one that is not part of a valid pair) becomes
// U+FFFD, as a text encoder does.
[[nodiscard]] std::string utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. Each maximal ill-formed subsequence becomes one U+FFFD.
[[nodiscard]] std::u16string utf8ToUtf16(std::string_view text);

// True when `text` is well-formed UTF-8: the host's one rule, in util/text.
using quorvi::text::isValidUtf8;

// UTF-16 to UTF-8 that keeps a lone surrogate in its three-byte form (ED A0..BF
// 80..BF), which is not UTF-8: a reader that checks for UTF-8 sees that the text
// had a lone surrogate instead of U+FFFD, so '\ud800' and '\ufffd' stay
// different texts. Everything else is exactly utf16ToUtf8.
[[nodiscard]] std::string utf16ToWtf8(std::u16string_view text);

// The inverse of utf16ToWtf8: UTF-8 to UTF-16 where the three-byte form of a
// surrogate becomes that surrogate again. Any other ill-formed subsequence
// becomes one U+FFFD, as in utf8ToUtf16.
[[nodiscard]] std::u16string wtf8ToUtf16(std::string_view text);

// True when `text` holds a surrogate that is not part of a valid pair.
[[nodiscard]] bool hasLoneSurrogate(std::u16string_view text);

}  // namespace quorvi::script
