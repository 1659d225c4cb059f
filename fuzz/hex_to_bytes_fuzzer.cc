// Hex-to-bytes on arbitrary text, checked against the rule it implements:
// success exactly when the length is even and every character is a hex digit
// of either case, and then byte i is the value of characters 2i and 2i+1. The
// bytes written back as hex (both cases) must convert to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attribution/typed_lookup.h"
#include "fuzz/fuzz_support.h"

namespace quorvi::fuzz {
namespace {

int digitValue(char c) {
  static constexpr std::string_view kLower = "0123456789abcdef";
  static constexpr std::string_view kUpper = "0123456789ABCDEF";
  if (std::size_t i = kLower.find(c); i != std::string_view::npos) return static_cast<int>(i);
  if (std::size_t i = kUpper.find(c); i != std::string_view::npos) return static_cast<int>(i);
  return -1;
}

std::string toHex(const std::vector<std::uint8_t>& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
  return out;
}

int hexToBytesTarget(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::vector<std::uint8_t>> result = attribution::hexToBytes(text);

  bool valid = text.size() % 2 == 0;
  for (char c : text) valid = valid && digitValue(c) >= 0;
  QUORVI_FUZZ_CHECK(result.has_value() == valid,
                    "conversion " + std::string(result ? "succeeded" : "failed") + " for \"" +
                        printable(text) + "\"");
  if (!result) return 0;

  QUORVI_FUZZ_CHECK(result->size() * 2 == text.size(), "wrong byte count for \"" + printable(text) + "\"");
  for (std::size_t i = 0; i < result->size(); ++i) {
    const int expected = digitValue(text[2 * i]) * 16 + digitValue(text[2 * i + 1]);
    QUORVI_FUZZ_CHECK((*result)[i] == expected,
                      "byte " + std::to_string(i) + " of \"" + printable(text) + "\"");
  }
  for (bool upper : {false, true}) {
    const std::optional<std::vector<std::uint8_t>> again = attribution::hexToBytes(toHex(*result, upper));
    QUORVI_FUZZ_CHECK(again && *again == *result, "round trip of \"" + printable(text) + "\"");
  }
  return 0;
}

}  // namespace
}  // namespace quorvi::fuzz

QUORVI_FUZZ_TARGET(hex_to_bytes, quorvi::fuzz::hexToBytesTarget)
