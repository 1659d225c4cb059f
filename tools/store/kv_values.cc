/*
 * Converts stored bytes and numbers to and from the text the kv commands show and take: bytes to
 * lowercase hex and back, doubles to JavaScript's Number-to-String layout, and command-line text
 * to a double. The functions share no state. formatJsNumber takes the shortest round-tripping
 * digits from std::to_chars in scientific form, then lays them out by where the decimal point
 * falls.
 */
#include "tools/store/kv_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorvi::tools {

std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xa5 gives 'a', then '5'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> fromHex(std::string_view text) {
  // An odd length cannot be whole bytes. Empty text passes and gives an empty vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]);
    int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string formatJsNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return "0";
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double; 1234.5 gives "1.2345e+03". 64 characters hold any double in that form.
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  // Drops the point from the mantissa: "1.2345" becomes "12345", so k = 5 and n = 4.
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the decimal point sits after n digits
  // Traced cases: 100 has digits "1", k = 1, n = 3, so this branch gives "100". 1234.5 (n = 4 < k
  // = 5) takes the next branch, "1234.5". 1e-6 has n = -5 and gives "0.000001". 1e-7 (n = -6) and
  // 1e21 (n = 22) fall to exponent form, "1e-7" and "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    // n - 1 is the scientific exponent again, written with an explicit sign as JavaScript does.
    out.push_back(n - 1 >= 0 ? '+' : '-');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::optional<double> parseNumber(std::string_view text) {
  // The JavaScript spellings are matched before from_chars. A leading '+' is stripped below
  // because from_chars does not take one.
  if (text == "Infinity" || text == "+Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text.empty()) return std::nullopt;
  double value = 0;
  std::string_view body = text;
  if (body.front() == '+') body.remove_prefix(1);
  auto result = std::from_chars(body.data(), body.data() + body.size(), value);
  // The whole text must be consumed, so "12abc" gives nullopt; an out-of-range value fails through
  // ec as well.
  if (result.ec != std::errc() || result.ptr != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace quorvi::tools
