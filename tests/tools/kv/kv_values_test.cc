// Value texts of quorvi-store kv: JavaScript number layout and hex.

#include <cmath>
#include <limits>

#include "gtest/gtest.h"
#include "tools/store/kv_values.h"

namespace quorvi::tools {
namespace {

// -0.0 prints as "0". 1e21 is printed in exponent form, while 1e20 is written out in full. 1e-7
// uses an exponent, but 1.5e-6 is written as a decimal.
TEST(KvValues, NumbersPrintAsJavaScriptPrintsThem) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},         {-0.0, "0"},          {1.5, "1.5"},       {-2, "-2"},
      {100, "100"},       {0.1, "0.1"},         {1e21, "1e+21"},    {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},     {1.5e-6, "0.0000015"}, {123.456, "123.456"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatJsNumber(c.value), c.text);
    // NaN is left out of the parse check because NaN never compares equal, not even to itself.
    if (!std::isnan(c.value)) {
      // Every printed text must parse back to the same double. "0" parses to 0.0, which compares
      // equal to -0.0.
      EXPECT_EQ(parseNumber(c.text), c.value);
    }
  }
  // Trailing text, empty text and leading white space are all rejected.
  EXPECT_EQ(parseNumber("1x"), std::nullopt);
  EXPECT_EQ(parseNumber(""), std::nullopt);
  EXPECT_EQ(parseNumber(" 1"), std::nullopt);
}

TEST(KvValues, HexRoundTripsAndRejectsMalformedText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0xab, 0xff};
  EXPECT_EQ(toHex(bytes), "00abff");
  // Upper-case digits are accepted, while `toHex` writes lower case.
  EXPECT_EQ(fromHex("00ABff"), bytes);
  // An odd number of digits is rejected, whereas empty text gives an empty vector rather than
  // nullopt.
  EXPECT_EQ(fromHex("abc"), std::nullopt);
  EXPECT_EQ(fromHex("zz"), std::nullopt);
  EXPECT_EQ(fromHex(""), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace quorvi::tools
