#pragma once
// How the host reads JSON that it did not write itself: the attribution
// configuration file, JSON handed to platform readers, the string storage's
// manifest and the texts that multi-merge combines. Every such reader parses
// through parse() below, so that one text means the same thing everywhere.
//
// The rules:
//
//   Syntax      RFC 8259 JSON, one value, optionally preceded by a UTF-8
//               byte-order mark and surrounded by whitespace. No comments, no
//               trailing commas, no NaN or Infinity. A NUL byte ends the text.
//   Top level   any value, or (TopLevel::kContainer) only an object or an array.
//   Nesting     at most kMaxNestingDepth arrays and objects inside one another.
//               Deeper text is refused before it is parsed (error kTooDeepError
//               at the offset of the bracket too many), so neither parsing nor
//               any recursive walk of the result can exhaust the stack.
//   Names       an object that names a member more than once keeps one member of
//               that name, at the place of its first occurrence, with the value
//               of its last: what a script engine's JSON reader makes of it.
//               No object of a result names a member twice.
//   Surrogates  an escape of a surrogate that is not half of a valid pair
//               ("\ud800" alone, "\udc00" alone, or in the wrong order) has no
//               UTF-8 form. High and low halves are treated alike: the text is
//               refused (the parser's surrogate error at the escape's offset) or,
//               with LoneSurrogates::kDropTopLevelMember, the top-level object
//               member holding it (in its name or anywhere in its value) is left
//               out and named in the outcome, and the rest of the text is read.
//   Numbers     integers that fit 64 bits stay integers; others become doubles,
//               read with the library's fast conversion (its full-precision one
//               misreads a zero significand with a large exponent, "0e300").
//   Encoding    input bytes are taken as they are: callers that need valid UTF-8
//               text check the input first (the string storage does). Escapes
//               always decode to valid UTF-8 under the rules above.
//
// Thread-safety: pure functions.

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvi::json {

// The nesting limit every JSON reader of the host applies.
inline constexpr std::size_t kMaxNestingDepth = 512;

// Error numbers of refusals that are the policy's own; syntax errors carry the
// library's rapidjson::ParseErrorCode numbers (below 100).
inline constexpr int kTooDeepError = 100;
inline constexpr int kNotContainerError = 101;

enum class TopLevel { kAnyValue, kContainer };
enum class LoneSurrogates { kRefuse, kDropTopLevelMember };

struct ParseOptions {
  TopLevel topLevel = TopLevel::kAnyValue;
  LoneSurrogates loneSurrogates = LoneSurrogates::kRefuse;
};

// Why a text was refused.
struct ParseFailure {
  int code = 0;
  std::string message;  // e.g. "Missing a colon after a name of object member."
  std::size_t offset = 0;  // byte offset in the text
};

struct ParseOutcome {
  std::optional<ParseFailure> failure;
  // With LoneSurrogates::kDropTopLevelMember: the names of the members left
  // out, as written in the text (escapes kept, without the quotes), in order.
  std::vector<std::string> droppedMembers;

  [[nodiscard]] bool ok() const { return !failure; }
};

// Parses `text` by the rules above into `out`. On failure `out` holds null.
[[nodiscard]] ParseOutcome parse(std::string_view text, rapidjson::Document& out, const ParseOptions& options = {});

// The offset at which `text` first opens more than `limit` nested arrays or
// objects, if it does. Brackets inside strings do not count; the text need not
// be valid JSON.
[[nodiscard]] std::optional<std::size_t> firstTooDeepOffset(std::string_view text,
                                                            std::size_t limit = kMaxNestingDepth);

}  // namespace quorvi::json
