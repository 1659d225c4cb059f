#pragma once
// Reading the JSON that quorvi-store writes (json_text.h), for `kv import`.
//
// A strict JSON parser with one addition: a lone low surrogate escape \udcXX
// (XX 80 to ff) stands for the single byte XX, the form json_text.h writes for
// bytes that are not well-formed UTF-8, so strings read back to the exact
// bytes they were written from. Other lone surrogates are refused.
//
// Thread-safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::tools {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's bytes
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in document order, duplicates kept

  // The last member named `name`, or nullptr.
  [[nodiscard]] const JsonValue* member(std::string_view name) const {
    const JsonValue* found = nullptr;
    for (const auto& [key, value] : members) {
      if (key == name) found = &value;
    }
    return found;
  }
};

// Parses one JSON document (white space around it allowed). std::nullopt with
// `error` ("line L, column C: what") when it does not parse.
[[nodiscard]] std::optional<JsonValue> parseJson(std::string_view text, std::string* error);

}  // namespace quorvi::tools
