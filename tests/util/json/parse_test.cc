// The host's one JSON reading policy: every rule of util/json/parse.h, with
// the cases where the readers it replaced disagreed.
#include "util/json/parse.h"

#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>
#include <vector>

namespace quorvi::json {
namespace {

// Serializes with rapidjson's Writer and no whitespace; doubles print with a fractional part, so
// 1e2 shows as 100.0 and 0e300 as 0.0 in the expectations.
std::string compact(const rapidjson::Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return {buffer.GetString(), buffer.GetSize()};
}

// What parse() makes of a text: the compact result, or "error <code> at <offset>".
std::string outcomeOf(std::string_view text, const ParseOptions& options = {}) {
  rapidjson::Document document;
  const ParseOutcome outcome = parse(text, document, options);
  if (!outcome.ok()) {
    // A failed parse must also leave the document null, not partly built.
    EXPECT_TRUE(document.IsNull());
    // failure is only read once ok() is false; the result puts the rapidjson code before the byte
    // offset, as in "error 5 at 5".
    return "error " + std::to_string(outcome.failure->code) + " at " + std::to_string(outcome.failure->offset);
  }
  std::string result = compact(document);
  // Each dropped name is appended in the order the outcome lists it, so one name dropped twice
  // appears twice.
  for (const std::string& name : outcome.droppedMembers) result += " dropped " + name;
  return result;
}

TEST(JsonParseTest, Rules) {
  // The lone-surrogate code comes from rapidjson's constant, and each case appends its own offset.
  const std::string surrogateError = "error " + std::to_string(rapidjson::kParseErrorStringUnicodeSurrogateInvalid);
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"an object", R"( {"a":[1,2.5,true,null,"t"]} )", R"({"a":[1,2.5,true,null,"t"]})"},
      {"a bare value", "\"t\"", "\"t\""},
      {"a byte-order mark", "\xEF\xBB\xBF[1]", "[1]"},
      {"syntax error with its offset", R"({"a" 1})", "error 5 at 5"},
      {"trailing content", "[1] [2]", "error 2 at 4"},
      {"empty text", "", "error 1 at 0"},
      {"integers stay integers", "[9223372036854775807,-9223372036854775808,1e2,0e300]",
       "[9223372036854775807,-9223372036854775808,100.0,0.0]"},
      {"a repeated name keeps the last value at the first place", R"({"a":3,"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"repeats collapse at every depth", R"([{"x":{"y":1,"y":[{"z":1,"z":2}]}}])", R"([{"x":{"y":[{"z":2}]}}])"},
      {"many members with one repeat",
       [] {
         // Builds members m0 to m39 and then repeats m7; the expected text keeps m7 at its first
         // place with the value "last", and keeps the other 39 in order.
         std::string t = "{";
         for (int i = 0; i < 40; ++i) t += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
         return t + "\"m7\":\"last\"}";
       }(),
       [] {
         std::string t = "{";
         for (int i = 0; i < 40; ++i) t += "\"m" + std::to_string(i) + "\":" + (i == 7 ? "\"last\"" : std::to_string(i)) + (i < 39 ? "," : "");
         return t + "}";
       }()},
      {"a valid surrogate pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
      {"a lone high half", R"(["ab\ud800"])", surrogateError + " at 4"},
      {"a lone low half", R"(["\udc00"])", surrogateError + " at 2"},
      {"halves in the wrong order", R"(["\udc00\ud800"])", surrogateError + " at 2"},
      {"a high half before another escape", R"(["\ud800\n"])", surrogateError + " at 2"},
      {"a lone half in a name", R"({"\ud800":1})", surrogateError + " at 2"},
      {"an escaped backslash before u is no escape", R"(["\\ud800"])", R"(["\\ud800"])"},
      {"a syntax error before a lone half comes first", R"([1,,"\ud800"])", "error 3 at 3"},
      {"512 levels", std::string(512, '[') + std::string(512, ']'), std::string(512, '[') + std::string(512, ']')},
      {"513 levels", std::string(513, '[') + std::string(513, ']'), "error 100 at 512"},
      {"brackets inside strings do not nest", "[\"" + std::string(600, '[') + "\"]",
       "[\"" + std::string(600, '[') + "\"]"},
  };
  // In the depth cases the 513th "[" is at offset 512. That is where the error points, so 512
  // nested levels is the most accepted; brackets inside a string add no depth.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf(c.text), c.expected);
  }
}

TEST(JsonParseTest, TopLevelContainerOnly) {
  for (const char* text : {"1", "\"t\"", "true", "null"}) {
    SCOPED_TRACE(text);
    // With kContainer any scalar at the top fails at offset 0, while empty containers still pass.
    EXPECT_EQ(outcomeOf(text, {.topLevel = TopLevel::kContainer}), "error 101 at 0");
  }
  EXPECT_EQ(outcomeOf("[]", {.topLevel = TopLevel::kContainer}), "[]");
  EXPECT_EQ(outcomeOf("{}", {.topLevel = TopLevel::kContainer}), "{}");
}

// With kDropTopLevelMember only the members holding a lone half go; the name
// reported is the one written in the text.
TEST(JsonParseTest, DroppingTopLevelMembersWithLoneSurrogates) {
  const ParseOptions drop{.loneSurrogates = LoneSurrogates::kDropTopLevelMember};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each dropped member is reported by its name as written, escapes included. In the fifth case a
  // member whose name holds other bytes stays. In the last case both unreadable "a" values are
  // reported and the readable one in between is kept.
  const Case cases[] = {
      {"high half in a value", R"({"a":"1","b":"x\ud800","c":"3"})", R"({"a":"1","c":"3"} dropped b)"},
      {"low half in a name", R"({"a":"1","k\"\udc00":"x"})", R"({"a":"1"} dropped k\"\udc00)"},
      {"deep inside a value", R"({"a":{"b":["\udc00"]},"c":1})", R"({"c":1} dropped a)"},
      {"two in one member count once", R"({"a":"\ud800\ud800"})", "{} dropped a"},
      {"a name like another's after decoding", "{\"\\ud800\":1,\"\xEF\xBF\xBD\":2}",
       "{\"\xEF\xBF\xBD\":2} dropped \\ud800"},
      {"a repeat of a dropped member keeps the readable one", R"({"a":"\ud800","a":"ok","a":"\udc00"})",
       R"({"a":"ok"} dropped a dropped a)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcomeOf(c.text, drop), c.expected);
  }
  // Outside a top-level object there is no member to drop.
  EXPECT_EQ(outcomeOf(R"(["\ud800"])", drop),
            "error " + std::to_string(rapidjson::kParseErrorStringUnicodeSurrogateInvalid) + " at 2");
}

TEST(JsonParseTest, FirstTooDeepOffset) {
  // The second argument is the depth allowed. In [[[]]] with 2 the third "[" at offset 2 is first
  // too deep; [[]][[]] never exceeds 2, and brackets in a string never count.
  EXPECT_EQ(firstTooDeepOffset("[[[]]]", 2), std::optional<std::size_t>(2));
  EXPECT_EQ(firstTooDeepOffset("[[]][[]]", 2), std::nullopt);
  EXPECT_EQ(firstTooDeepOffset(R"(["[[[\"[[["])", 1), std::nullopt);
}

}  // namespace
}  // namespace quorvi::json
