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
    EXPECT_EQ(utf8ToUtf16(c.in), c.out);
    EXPECT_EQ(isValidUtf8(c.in), c.valid);
    if (c.valid) {
      EXPECT_EQ(utf16ToUtf8(c.out), c.in);
    }
  }
}

}  // namespace
}  // namespace quorvi::script
