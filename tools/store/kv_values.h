#pragma once
// Text forms of stored values for `quorvi-store kv`: lowercase hex, numbers as
// JavaScript prints them, and the parsing of values given on the command line.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::tools {

// Lowercase hex, two digits a byte.
[[nodiscard]] std::string toHex(std::span<const std::uint8_t> bytes);
// Hex (either case, even length) to bytes; std::nullopt when malformed.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text);

// The shortest text that reads back to the same double, in JavaScript's
// Number-to-String layout ("1.5", "1e+21", "1e-7", "NaN", "-Infinity", "0").
[[nodiscard]] std::string formatJsNumber(double value);
// A whole-string number: decimal or exponent form, "Infinity", "-Infinity", "NaN".
[[nodiscard]] std::optional<double> parseNumber(std::string_view text);

}  // namespace quorvi::tools
