/*
 * Checks appendQuoted, which appends a quoted JSON string literal for a byte string to existing
 * text. A table gives exact quotings for each escape class and for bytes copied as they are. A
 * second test reads every byte below 0x80 back through rapidjson.
 */
#include "util/json/escape.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

namespace quorvi::json {
namespace {

TEST(JsonEscapeTest, EscapesWhatJsonRequiresAndDel) {
  struct Case {
    std::string text;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", R"("\u007f")"},
      {" /~", R"(" /~")"},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},  // bytes from 0x80 on are copied
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    // Starting from "x" shows that appendQuoted appends to what out already holds rather than
    // replacing it.
    std::string out = "x";
    appendQuoted(out, c.text);
    EXPECT_EQ(out, std::string("x") + c.quoted);
  }
}

// Every byte below 0x80 reads back as itself through a JSON reader.
TEST(JsonEscapeTest, EveryAsciiByteRoundTrips) {
  for (int byte = 0; byte < 0x80; ++byte) {
    SCOPED_TRACE(byte);
    // The literal sits inside an array, so the check reads back element 0 and requires exactly one
    // character.
    std::string out = "[";
    appendQuoted(out, std::string(1, static_cast<char>(byte)));
    out += "]";
    rapidjson::Document document;
    document.Parse(out.data(), out.size());
    ASSERT_FALSE(document.HasParseError()) << out;
    ASSERT_EQ(document[0].GetStringLength(), 1u) << out;
    EXPECT_EQ(document[0].GetString()[0], static_cast<char>(byte));
  }
}

}  // namespace
}  // namespace quorvi::json
