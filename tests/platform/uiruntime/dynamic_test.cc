#include "platform/uiruntime/dynamic.h"

#include <cmath>
#include <cstdint>
#include <optional>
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

// The one rule by which bundle numbers become integers natively: exact, and only
// within the 64-bit range.
TEST(UiDynamicTest, IntegralNumberRule) {
  struct Case {
    const char* name;
    double number;
    std::optional<std::int64_t> integer;
  };
  const Case cases[] = {
      {"zero", 0.0, 0},
      {"negative zero", -0.0, 0},
      {"small", 5.0, 5},
      {"negative", -3.0, -3},
      {"2^53 + 2, beyond the exactly counted integers", 9007199254740994.0, INT64_C(9007199254740994)},
      {"1e17", 1e17, INT64_C(100000000000000000)},
      {"largest double below 2^63", 9223372036854774784.0, INT64_C(9223372036854774784)},
      {"-2^63", -9223372036854775808.0, INT64_MIN},
      {"2^63", 9223372036854775808.0, std::nullopt},
      {"below -2^63", -9223372036854777856.0, std::nullopt},
      {"fraction", 0.5, std::nullopt},
      {"negative fraction", -1.25, std::nullopt},
      {"NaN", std::nan(""), std::nullopt},
      {"infinity", INFINITY, std::nullopt},
      {"negative infinity", -INFINITY, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(integralNumber(c.number), c.integer);
  }
}

}  // namespace
}  // namespace quorvi::uiruntime
