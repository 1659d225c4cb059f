/*
 * Checks conversions between UTF-16 and UTF-8, plus a lenient form that keeps lone surrogates as
 * their own three-byte encoding. Strict conversion to UTF-8 replaces each unpaired surrogate with
 * U+FFFD. Decoding invalid UTF-8 yields U+FFFD replacements, as the cases below count. utf16ToWtf8
 * and wtf8ToUtf16 round-trip any UTF-16 string exactly, and isValidUtf8 rejects their output just
 * when the input held a lone surrogate.
 */
#include "platform/script/utf.h"

#include <gtest/gtest.h>

namespace quorvi::script {
namespace {

TEST(ScriptUtfTest, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {"ascii", u"abc", "abc"},
      {"nul kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"two and three bytes", u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"lone high", std::u16string{0xD800, u'x'}, "\xef\xbf\xbdx"},
      {"lone low", std::u16string{u'x', 0xDC00}, "x\xef\xbf\xbd"},
      {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16ToUtf8(c.in), c.out);
    // No input here holds a real U+FFFD, so a replacement in the output marks exactly the cases
    // where hasLoneSurrogate must be true.
    EXPECT_EQ(hasLoneSurrogate(c.in), c.out.find("\xef\xbf\xbd") != std::string::npos);
  }
}

TEST(ScriptUtfTest, Utf8ToUtf16) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
    bool valid;
  };
  const Case cases[] = {
      {"nul kept", std::string("\0x\0", 3), std::u16string(u"\0x\0", 3), true},
      {"four bytes", "\xf0\x9f\x98\x80", u"\U0001F600", true},
      {"stray continuation", "a\x80" "b", u"a\uFFFDb", false},
      {"truncated three bytes", "\xe2\x82", u"\uFFFD", false},
      {"overlong", "\xc0\xaf", u"\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each invalid byte becomes its own U+FFFD: the overlong case gives two, the encoded surrogate
    // three, and the sequence above U+10FFFF four. A truncated sequence at the end gives only one.
    EXPECT_EQ(utf8ToUtf16(c.in), c.out);
    EXPECT_EQ(isValidUtf8(c.in), c.valid);
    if (c.valid) {
      // Only valid input must survive the trip back; the lossy cases would not.
      EXPECT_EQ(utf16ToUtf8(c.out), c.in);
    }
  }
}

// The form a module that keeps lone surrogates receives: the surrogate's own
// three-byte encoding, which no UTF-8 check accepts, and back again unchanged.
TEST(ScriptUtfTest, LoneSurrogatesKeptInThreeByteForm) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {"lone high", std::u16string{0xD800}, "\xed\xa0\x80"},
      {"lone low after text", std::u16string{u'k', 0xDC00}, "k\xed\xb0\x80"},
      {"highest lone low", std::u16string{0xDFFF}, "\xed\xbf\xbf"},
      {"reversed pair", std::u16string{0xDC00, 0xD800}, "\xed\xb0\x80\xed\xa0\x80"},
      {"valid pair", u"\U0001F600", "\xf0\x9f\x98\x80"},
      {"replacement character itself", u"\uFFFD", "\xef\xbf\xbd"},
      {"nul kept", std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16ToWtf8(c.in), c.out);
    // Decoding the three-byte form restores the same code unit, so a reversed pair comes back as
    // two separate surrogates rather than being joined.
    EXPECT_EQ(wtf8ToUtf16(c.out), c.in);
    EXPECT_EQ(isValidUtf8(c.out), !hasLoneSurrogate(c.in));
  }
  // Bytes that are not a surrogate's form still become U+FFFD.
  EXPECT_EQ(wtf8ToUtf16("a\x80" "b"), u"a\uFFFDb");
  // A truncated surrogate form is not taken as a surrogate: its two bytes give two U+FFFD.
  EXPECT_EQ(wtf8ToUtf16("\xed\xa0"), u"\uFFFD\uFFFD");
}

}  // namespace
}  // namespace quorvi::script
