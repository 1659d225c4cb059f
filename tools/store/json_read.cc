#include "tools/store/json_read.h"

#include <cstdlib>
#include <cstring>

namespace quorvi::tools {
namespace {

// Each nested array or object recurses through parseValue with depth + 1, so this bounds stack
// use. Depth 513 fails.
constexpr int kMaxDepth = 512;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::optional<JsonValue> document(std::string* error) {
    JsonValue value;
    space();
    if (!parseValue(value, 0)) return report(error);
    space();
    if (at_ != text_.size()) {
      problem_ = "unexpected text after the document";
      return report(error);
    }
    return value;
  }

 private:
  std::optional<JsonValue> report(std::string* error) const {
    if (error != nullptr) {
      std::size_t line = 1, column = 1;
      for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      *error = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + problem_;
    }
    return std::nullopt;
  }

  // Always returns false, so callers can write `return fail(...)`. The last message set is the one
  // reported.
  bool fail(const char* what) {
    problem_ = what;
    return false;
  }

  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a cut-short "tru" compares unequal and fails
    // instead of reading past the end.
    if (text_.substr(at_, word.size()) != word) return fail("unexpected text");
    at_ += word.size();
    return true;
  }

  // Dispatches on the first byte alone. Anything that does not open an object, array, string or
  // literal goes to parseNumber, which reports "unexpected text" when no digit follows.
  bool parseValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return fail("nested too deeply");
    if (at_ >= text_.size()) return fail("unexpected end of the document");
    switch (text_[at_]) {
      case '{':
        return parseObject(value, depth);
      case '[':
        return parseArray(value, depth);
      case '"':
        value.kind = JsonValue::Kind::kString;
        return parseString(value.text);
      case 't':
        value.kind = JsonValue::Kind::kBool;
        value.boolean = true;
        return literal("true");
      // boolean keeps its default of false.
      case 'f':
        value.kind = JsonValue::Kind::kBool;
        return literal("false");
      case 'n':
        value.kind = JsonValue::Kind::kNull;
        return literal("null");
      default:
        return parseNumber(value);
    }
  }

  // Members are kept in document order, duplicates included. "{}" is taken before the loop, and
  // after a comma the loop demands a quoted name, so "{,}" and {"a":1,} fail.
  bool parseObject(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::kObject;
    ++at_;
    space();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      if (at_ >= text_.size() || text_[at_] != '"') return fail("expected a member name in quotes");
      std::string name;
      if (!parseString(name)) return false;
      space();
      if (at_ >= text_.size() || text_[at_] != ':') return fail("expected ':' after a member name");
      ++at_;
      space();
      JsonValue member;
      if (!parseValue(member, depth + 1)) return false;
      value.members.emplace_back(std::move(name), std::move(member));
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}' in an object");
    }
  }

  // After a comma parseValue must find a value, so in "[1,]" the ']' reaches parseNumber and fails
  // as unexpected text.
  bool parseArray(JsonValue& value, int depth) {
    value.kind = JsonValue::Kind::kArray;
    ++at_;
    space();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      space();
      JsonValue item;
      if (!parseValue(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
      space();
      if (at_ < text_.size() && text_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']' in an array");
    }
  }

  // Accepts an optional minus, integer digits, then an optional fraction and exponent, each
  // needing at least one digit. "-0.5e+2" passes, while "01", "1.", "+1" and ".5" fail. Only the
  // accepted token reaches strtod.
  bool parseNumber(JsonValue& value) {
    const std::size_t start = at_;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t intStart = at_;
    const std::size_t intDigits = digits();
    if (intDigits == 0) return fail("unexpected text");
    if (intDigits > 1 && text_[intStart] == '0') return fail("a number with a leading zero");
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      if (digits() == 0) return fail("a number without digits after '.'");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return fail("a number without exponent digits");
    }
    const std::string token(text_.substr(start, at_ - start));
    value.kind = JsonValue::Kind::kNumber;
    value.number = std::strtod(token.c_str(), nullptr);
    return true;
  }

  // Reads exactly four hex digits, most significant first; "00e9" gives 0xe9.
  bool hex4(unsigned& code) {
    if (at_ + 4 > text_.size()) return fail("a \\u escape cut short");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return fail("a \\u escape with a character that is not hex");
      }
    }
    return true;
  }

  // Writes a code point as 1 to 4 UTF-8 bytes. Example: 0xe9 is below 0x800, so it becomes 0xc3
  // 0xa9.
  static void appendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }

  // Entered with at_ on the opening quote. Bytes other than controls below 0x20 are copied as they
  // are, whatever their encoding.
  bool parseString(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      if (at_ >= text_.size()) return fail("a string without its closing quote");
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return fail("a control character inside a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return fail("a string without its closing quote");
      const char e = text_[at_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xd800 && code < 0xdc00) {
            unsigned low = 0;
            if (text_.substr(at_, 2) != "\\u") return fail("a high surrogate escape without its low half");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low >= 0xe000) return fail("a high surrogate escape without its low half");
            appendUtf8(out, 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00));
          } else if (code >= 0xdc80 && code <= 0xdcff) {
            out.push_back(static_cast<char>(code - 0xdc00));  // one byte that is not UTF-8
          } else if (code >= 0xdc00 && code < 0xe000) {
            return fail("a lone low surrogate escape that stands for no byte");
          } else {
            appendUtf8(out, code);
          }
          break;
        }
        default:
          return fail("an unknown escape in a string");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string problem_;
};

}  // namespace

std::optional<JsonValue> parseJson(std::string_view text, std::string* error) {
  return Parser(text).document(error);
}

}  // namespace quorvi::tools
