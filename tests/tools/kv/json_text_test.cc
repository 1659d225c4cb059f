// The JSON strings of quorvi-store's --json output: any bytes, one document
// that every JSON reader takes.

#include "tools/store/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvi::tools {
namespace {

// Each case pairs raw bytes with the exact JSON text jsonString must return, surrounding quotes
// included.
TEST(JsonTextTest, WellFormedTextStaysAndOtherBytesBecomeLoneSurrogateEscapes) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* json;
  };
  const Case cases[] = {
      {"escapes of the shared table", "a\"\\\n\x01\x7f", R"("a\"\\\n\u0001\u007f")"},
      {"well-formed UTF-8 as it is", "\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a lone continuation byte", "a\x80z", R"("a\udc80z")"},
      {"a sequence cut short, each byte", "\xe2\x82z", R"("\udce2\udc82z")"},
      {"an encoded surrogate", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
      {"an overlong form", "\xc0\xaf", R"("\udcc0\udcaf")"},
      {"0xff", "\xff", R"("\udcff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonString(c.bytes), c.json);
  }
}

}  // namespace
}  // namespace quorvi::tools
