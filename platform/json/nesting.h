#pragma once
// A guard for JSON readers: the packaged JSON library builds documents (and our
// converters walk them) recursively, so text nested too deeply would exhaust the
// stack. Readers check the text with this scan first and refuse such input.
//
// Thread-safety: pure function.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvi::json {

// The nesting limit every JSON reader of the host applies.
inline constexpr std::size_t kMaxNestingDepth = 512;

// The offset at which `text` first opens more than `limit` nested arrays or
// objects, if it does. Brackets inside strings do not count; the text need not
// be valid JSON.
[[nodiscard]] inline std::optional<std::size_t> firstTooDeepOffset(std::string_view text,
                                                                   std::size_t limit = kMaxNestingDepth) {
  std::size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

}  // namespace quorvi::json
