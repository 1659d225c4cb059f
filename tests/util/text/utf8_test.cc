/*
 * Tests the UTF-8 validator and the single-character decoder against tables of cases. Each case
 * names a boundary or an ill-formed sequence and gives its expected verdict. SCOPED_TRACE ties any
 * failed expectation to that case's name, so one loop can cover every case.
 */
#include "util/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvi::text {
namespace {

// The validity rule at every boundary of the encoding, with and without the
// eight-byte ASCII run in front that takes the validator's fast path.
TEST(Utf8Test, ValidityAtEveryBoundary) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Each case is one code point or one ill-formed sequence on its own. The loop below also checks
  // each one inside longer inputs.
  const Case cases[] = {
      {"empty", "", true},
      {"nul", std::string("\0", 1), true},
      {"last one byte", "\x7f", true},
      {"first two bytes", "\xc2\x80", true},
      {"last two bytes", "\xdf\xbf", true},
      {"first three bytes", "\xe0\xa0\x80", true},
      {"last before surrogates", "\xed\x9f\xbf", true},
      {"first after surrogates", "\xee\x80\x80", true},
      {"first four bytes", "\xf0\x90\x80\x80", true},
      {"last code point", "\xf4\x8f\xbf\xbf", true},
      {"stray continuation", "\x80", false},
      {"C0 lead (overlong)", "\xc0\xaf", false},
      {"C1 lead (overlong)", "\xc1\xbf", false},
      {"overlong three bytes", "\xe0\x9f\xbf", false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", false},
      {"first surrogate", "\xed\xa0\x80", false},
      {"last surrogate", "\xed\xbf\xbf", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"F5 lead", "\xf5\x80\x80\x80", false},
      {"FF", "\xff", false},
      {"cut two bytes", "\xc3", false},
      {"cut three bytes", "\xe2\x82", false},
      {"cut four bytes", "\xf0\x9f\x98", false},
      {"continuation missing", "\xc3(", false},
  };
  // Every case runs three times, so the verdict must not depend on where the sequence sits in the
  // buffer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
    EXPECT_EQ(isValidUtf8("12345678" + c.text), c.valid);
    // The eleven ASCII bytes after the case check that a cut or broken sequence is still caught
    // when valid input follows it, and not only when it ends the buffer.
    EXPECT_EQ(isValidUtf8("12345678" + c.text + "abcdefghijk"), c.valid);
  }
}

// On ill-formed input the decoder must report invalid and consume only the bytes that could still
// begin a well-formed sequence. A caller resuming at offset plus length then does not swallow the
// next character; for example, "lead with wrong second byte" consumes 1 byte and leaves '(' for
// the next call.
TEST(Utf8Test, DecodeConsumesTheMaximalSubpartOfIllFormedInput) {
  struct Case {
    const char* name;
    std::string text;
    char32_t codePoint;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1, true},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2, true},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4, true},
      {"lead with wrong second byte", "\xe2(", 0, 1, false},
      {"two of three", "\xe2\x82(", 0, 2, false},
      {"three of four at the end", "\xf0\x9f\x98", 0, 3, false},
      {"surrogate lead stops at once", "\xed\xa0\x80", 0, 1, false},
      {"invalid lead", "\xc0\xaf", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding starts at offset 0, so each case tests only its first character.
    const Utf8Char decoded = decodeUtf8(c.text, 0);
    EXPECT_EQ(decoded.valid, c.valid);
    EXPECT_EQ(decoded.length, c.length);
    if (c.valid) {
      EXPECT_EQ(decoded.codePoint, c.codePoint);
    }
  }
}

}  // namespace
}  // namespace quorvi::text
