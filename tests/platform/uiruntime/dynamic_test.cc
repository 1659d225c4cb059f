#include "platform/uiruntime/dynamic.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvi::uiruntime {
namespace {

TEST(UiDynamicTest, ObjectsKeepInsertionOrderAndCompareByContent) {
  Dynamic::Object object{{"b", 1}, {"a", "x"}};
  object.set("b", 2);  // replaced in place
  object.set("c", Dynamic::Array{true, nullptr});
  EXPECT_EQ(Dynamic(object).toJson(), R"({"b":2,"a":"x","c":[true,null]})");
  EXPECT_TRUE(object.erase("a"));
  EXPECT_FALSE(object.erase("a"));
  EXPECT_EQ((Dynamic::Object{{"c", Dynamic::Array{true, nullptr}}, {"b", 2}}), object);
  EXPECT_NE(Dynamic(object), Dynamic(Dynamic::Object{{"b", 2}}));
  EXPECT_EQ(Dynamic(object).get("b")->asNumber(), 2);
  EXPECT_EQ(Dynamic(1).get("b"), nullptr);
}

// Built from a list of entries, an object is what set() of each entry in turn
// gives: repeated keys keep their first place and take their last value.
TEST(UiDynamicTest, ObjectFromEntriesMatchesSettingEachInTurn) {
  for (const int count : {6, 500}) {
    SCOPED_TRACE(count);
    std::vector<Dynamic::Object::Entry> entries;
    Dynamic::Object expected;
    for (int i = 0; i < count; ++i) {
      // Every third entry repeats the key of an earlier one.
      std::string key = "k" + std::to_string(i % 3 == 2 ? i / 2 : i);
      entries.emplace_back(key, i);
      expected.set(std::move(key), i);
    }
    const Dynamic::Object built(std::move(entries));
    EXPECT_EQ(Dynamic(built).toJson(), Dynamic(expected).toJson());
    EXPECT_EQ(built.size(), expected.size());
  }
  EXPECT_EQ(Dynamic(Dynamic::Object(std::vector<Dynamic::Object::Entry>{{"b", 1}, {"a", 2}, {"b", 3}})).toJson(),
            R"({"b":3,"a":2})");
}

TEST(UiDynamicTest, JsonText) {
  struct Case {
    Dynamic value;
    const char* json;
  };
  const Case cases[] = {
      {Dynamic(), "null"},
      {Dynamic(1.5), "1.5"},
      {Dynamic(-0.0), "0"},
      {Dynamic(1e21), "1e+21"},
      {Dynamic(NAN), "null"},
      {Dynamic("q\"\\\n\x01"), R"("q\"\\\n\u0001")"},
      {Dynamic("\xc3\xa9"), "\"\xc3\xa9\""},
      {Dynamic(Dynamic::Array{}), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.value.toJson(), c.json);
  }
}

}  // namespace
}  // namespace quorvi::uiruntime
