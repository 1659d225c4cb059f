#pragma once
// JSON parsing and the deep merge used by multi-merge.
//
// Thread-safety: pure functions.

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "util/json/parse.h"
#include "stringstore/error_object.h"

namespace quorvi::stringstore {

// Nesting deeper than this is refused as a parse error, so that merging and
// serializing (both recursive) stay within a small stack.
inline constexpr std::size_t kMaxJsonDepth = json::kMaxNestingDepth;
// The parse-error number reported for nesting deeper than kMaxJsonDepth.
inline constexpr int kJsonTooDeepErrorNumber = json::kTooDeepError;

// Parses `text` by the host's JSON policy (util/json/parse.h); any value is
// accepted at the top level, a name repeated in an object keeps its last value
// (so a merge updates what a script reads), and an escaped lone surrogate is a
// parse error. On failure returns the platform-error object of domain
// kJsonErrorDomain: the number is the parser's error code, the message names
// the failure and its offset, and "userInfo" holds {"offset": byte offset}.
[[nodiscard]] std::optional<ErrorObject> parseJson(std::string_view text, rapidjson::Document& out);

// Merges the object `source` into the object `target`, member by member: an
// object member goes into an object member of the same name recursively, any
// other value (arrays included, as a whole) replaces the target's member unless
// it equals it (numbers compared by numeric value). Returns whether `target`
// changed. Both must be objects.
bool deepMerge(rapidjson::Value& target, const rapidjson::Value& source,
               rapidjson::Document::AllocatorType& allocator);

}  // namespace quorvi::stringstore
