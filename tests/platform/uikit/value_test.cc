/*
 * Exercises parseJson, the Value accessors and the property-list reader and writer. The JSON cases
 * fix which top-level texts are accepted, namely objects and arrays only, with no trailing comma
 * and no trailing text. They also fix how numbers, booleans and strings map to Value kinds. The
 * property-list tests write one dictionary that holds every kind in both XML and binary form and
 * expect it to read back equal. They also expect each failed read to name its file.
 */
#include "platform/uikit/value.h"

#include <gtest/gtest.h>

#include "platform/uikit/property_list.h"
#include "tests/support/temp_dir.h"

namespace quorvi::uikit {
namespace {

TEST(JsonTest, AcceptsObjectsAndArraysOnly) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"{}", true},
      {"[1, 2]", true},
      {"{\"a\": {\"b\": [true, null]}}", true},
      {"\"text\"", false},
      {"42", false},
      {"true", false},
      {"null", false},
      {"", false},
      {"{\"a\": 1,}", false},
      {"{\"a\": 1} x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseJson(c.text).has_value(), c.accepted);
  }
}

// A boolean counts as a number whose value is 1.0, while the quoted "300" does not count as a
// number at all. 1e300 comes back as a real, and boolValue reads 0 as false and 2.5 as true.
TEST(JsonTest, KeepsKindsApartButTreatsBooleansAsNumbers) {
  std::optional<Value> parsed =
      parseJson(R"({"i": 300, "r": 1.9, "b": true, "s": "300", "big": 1e300, "neg": -5})");
  ASSERT_TRUE(parsed);
  const Dictionary& d = parsed->dictionary();
  EXPECT_TRUE(d.at("i").isInteger());
  EXPECT_TRUE(d.at("r").isReal());
  EXPECT_TRUE(d.at("b").isNumber());
  EXPECT_EQ(d.at("b").numberValue(), 1.0);
  EXPECT_FALSE(d.at("s").isNumber());
  EXPECT_TRUE(d.at("big").isReal());
  EXPECT_EQ(d.at("neg").integer(), -5);
  EXPECT_FALSE(Value(0).boolValue());
  EXPECT_TRUE(Value(2.5).boolValue());
}

TEST(PropertyListTest, ReadsXmlAndBinaryAlike) {
  test_support::TempDir dir;
  const Value value(Dictionary{
      {"AppGroup", Value("group.example")},
      {"Flag", Value(false)},
      {"Count", Value(std::int64_t{-3})},
      {"Ratio", Value(0.5)},
      {"Blob", Value(Bytes{0x00, 0xFF})},
      {"List", Value(Array{Value("a"), Value(std::int64_t{1})})},
  });
  // Both formats write the same path, so the binary pass overwrites the XML file, and
  // readPropertyList, given only the path, has to tell the format from the file itself.
  for (PropertyListFormat format : {PropertyListFormat::kXml, PropertyListFormat::kBinary}) {
    SCOPED_TRACE(format == PropertyListFormat::kXml ? "xml" : "binary");
    const auto path = dir.path() / "x.plist";
    ASSERT_EQ(writePropertyList(path, value, format), std::nullopt);
    PropertyListResult read = readPropertyList(path);
    ASSERT_TRUE(std::holds_alternative<Value>(read));
    EXPECT_EQ(std::get<Value>(read), value) << toJson(std::get<Value>(read));
  }
}

// A missing file, text that is not a property list and an empty file each give a
// PropertyListError, and in the first two cases the message must contain the file name.
TEST(PropertyListTest, ReportsWhatFailedAndWhere) {
  test_support::TempDir dir;
  PropertyListResult missing = readPropertyList(dir.path() / "none.plist");
  ASSERT_TRUE(std::holds_alternative<PropertyListError>(missing));
  EXPECT_NE(std::get<PropertyListError>(missing).message.find("none.plist"), std::string::npos);

  const auto garbage = dir.write("bad.plist", "this is not a property list");
  PropertyListResult bad = readPropertyList(garbage);
  ASSERT_TRUE(std::holds_alternative<PropertyListError>(bad));
  EXPECT_NE(std::get<PropertyListError>(bad).message.find("bad.plist"), std::string::npos);

  const auto empty = dir.write("empty.plist", "");
  EXPECT_TRUE(std::holds_alternative<PropertyListError>(readPropertyList(empty)));
}

}  // namespace
}  // namespace quorvi::uikit
