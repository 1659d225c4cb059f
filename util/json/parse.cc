#include "util/json/parse.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quorvi::json {
namespace {

using rapidjson::SizeType;
using Allocator = rapidjson::Document::AllocatorType;

// A string of the text that holds at least one lone surrogate escape.
struct LoneString {
  std::size_t end = 0;                     // offset just past its closing quote
  std::vector<std::size_t> loneEscapes;    // offsets of the backslashes of its lone escapes
};

// What one pass over the text finds before it is parsed.
struct Scan {
  std::optional<std::size_t> tooDeepAt;
  std::vector<LoneString> loneStrings;  // in text order
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" starting at `at`, or -1 when the text
// there is no such escape.
int escapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHigh(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLow(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Finds the first bracket too deep and every string with lone surrogate
// escapes. Stops at the bracket too deep: such text is refused whole. Works on
// any bytes; what is not JSON is left for the parser to report.
Scan scan(std::string_view text, std::size_t limit, bool findLoneSurrogates) {
  Scan result;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '[' || c == '{') {
      if (++depth > limit) {
        result.tooDeepAt = i;
        return result;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '"') {
      // One string: up to the next quote that no backslash escapes.
      LoneString lone;
      constexpr std::size_t kNone = std::string_view::npos;
      std::size_t pendingHigh = kNone;  // a high half waiting for its low half
      auto pendingIsLone = [&] {
        if (pendingHigh != kNone) lone.loneEscapes.push_back(pendingHigh);
        pendingHigh = kNone;
      };
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] != '\\') {
          pendingIsLone();
          continue;
        }
        const int unit = findLoneSurrogates ? escapedUnit(text, j) : -1;
        if (unit < 0) {
          pendingIsLone();
          ++j;  // the escaped character, whatever it is
          continue;
        }
        if (pendingHigh != kNone && isLow(unit)) {
          pendingHigh = kNone;  // a valid pair
        } else {
          pendingIsLone();
          if (isHigh(unit)) {
            pendingHigh = j;
          } else if (isLow(unit)) {
            lone.loneEscapes.push_back(j);
          }
        }
        j += 5;
      }
      pendingIsLone();
      i = j;  // the closing quote (or the end of the text)
      if (!lone.loneEscapes.empty()) {
        lone.end = j + 1;
        result.loneStrings.push_back(std::move(lone));
      }
    }
  }
  return result;
}

using Stream = rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream>;

// Builds the document through the library's own handler while it watches the
// strings that held lone surrogates (now U+FFFD) and the member they belong to.
class PolicyHandler {
 public:
  PolicyHandler(rapidjson::Document& document, std::string_view text, const rapidjson::MemoryStream& stream,
                const Scan& found, LoneSurrogates mode)
      : document_(document), text_(text), stream_(stream), found_(found), mode_(mode) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool b) { return document_.Bool(b); }
  bool Int(int i) { return document_.Int(i); }
  bool Uint(unsigned u) { return document_.Uint(u); }
  bool Int64(std::int64_t i) { return document_.Int64(i); }
  bool Uint64(std::uint64_t u) { return document_.Uint64(u); }
  bool Double(double d) { return document_.Double(d); }
  bool RawNumber(const char* s, SizeType length, bool copy) { return document_.RawNumber(s, length, copy); }
  bool String(const char* s, SizeType length, bool copy) {
    return checkString() && document_.String(s, length, copy);
  }
  bool Key(const char* s, SizeType length, bool copy) {
    if (depth_ == 1 && topIsObject_) {
      ++topMember_;
      topNameEnd_ = stream_.Tell();
    }
    return checkString() && document_.Key(s, length, copy);
  }
  bool StartObject() {
    if (depth_++ == 0) topIsObject_ = true;
    return document_.StartObject();
  }
  bool EndObject(SizeType count) {
    --depth_;
    return document_.EndObject(count);
  }
  bool StartArray() {
    ++depth_;
    return document_.StartArray();
  }
  bool EndArray(SizeType count) {
    --depth_;
    return document_.EndArray(count);
  }

  // The first lone escape that made the parse stop, with kRefuse.
  [[nodiscard]] std::optional<std::size_t> refusedAt() const { return refusedAt_; }
  // Positions of the top-level members to leave out, ascending, and their names.
  [[nodiscard]] const std::vector<SizeType>& dropped() const { return dropped_; }
  [[nodiscard]] const std::vector<std::string>& droppedNames() const { return droppedNames_; }

 private:
  // Called as each string ends; false stops the parse.
  bool checkString() {
    if (next_ >= found_.loneStrings.size() || found_.loneStrings[next_].end != stream_.Tell()) return true;
    const LoneString& lone = found_.loneStrings[next_++];
    if (mode_ == LoneSurrogates::kRefuse || depth_ == 0 || !topIsObject_) {
      refusedAt_ = lone.loneEscapes.front();
      return false;
    }
    const auto member = static_cast<SizeType>(topMember_ - 1);
    if (dropped_.empty() || dropped_.back() != member) {
      dropped_.push_back(member);
      droppedNames_.push_back(rawString(topNameEnd_));
    }
    return true;
  }

  // The text of the string that ends at `end`, without its quotes, as written
  // (escapes of lone halves not yet replaced).
  [[nodiscard]] std::string rawString(std::size_t end) const {
    const std::string_view text = text_;
    const std::size_t close = end - 1;
    std::size_t open = close;
    while (open > 0) {
      --open;
      if (text[open] != '"') continue;
      std::size_t backslashes = 0;
      while (open - backslashes > 0 && text[open - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
    }
    return std::string(text.substr(open + 1, close - open - 1));
  }

  rapidjson::Document& document_;
  const std::string_view text_;
  const rapidjson::MemoryStream& stream_;
  const Scan& found_;
  const LoneSurrogates mode_;
  std::size_t next_ = 0;  // the next entry of found_.loneStrings
  std::size_t depth_ = 0;
  bool topIsObject_ = false;
  std::size_t topMember_ = 0;   // top-level members seen so far
  std::size_t topNameEnd_ = 0;  // where the current top-level member's name ends
  std::optional<std::size_t> refusedAt_;
  std::vector<SizeType> dropped_;
  std::vector<std::string> droppedNames_;
};

// Rebuilds `object` from its members in order, leaving out the positions in
// `skip` (ascending) and keeping one member per name: at the place of the
// first, with the value of the last.
void rebuild(rapidjson::Value& object, const std::vector<SizeType>& skip, Allocator& allocator) {
  rapidjson::Value kept(rapidjson::kObjectType);
  // Names are copied: moving a short string moves its characters with it.
  std::unordered_map<std::string, SizeType> positions;
  std::size_t nextSkip = 0;
  SizeType at = 0;
  for (auto& member : object.GetObject()) {
    if (nextSkip < skip.size() && skip[nextSkip] == at++) {
      ++nextSkip;
      continue;
    }
    std::string name(member.name.GetString(), member.name.GetStringLength());
    const auto [it, added] = positions.try_emplace(std::move(name), kept.MemberCount());
    if (added) {
      kept.AddMember(member.name, member.value, allocator);
    } else {
      kept.MemberBegin()[it->second].value = member.value;
    }
  }
  object.Swap(kept);
}

bool hasRepeatedName(const rapidjson::Value& object) {
  const SizeType count = object.MemberCount();
  if (count < 2) return false;
  auto nameAt = [&](SizeType i) {
    const rapidjson::Value& name = object.MemberBegin()[i].name;
    return std::string_view(name.GetString(), name.GetStringLength());
  };
  if (count <= 8) {
    for (SizeType i = 1; i < count; ++i) {
      for (SizeType j = 0; j < i; ++j) {
        if (nameAt(i) == nameAt(j)) return true;
      }
    }
    return false;
  }
  std::unordered_set<std::string_view> names;
  names.reserve(count);
  for (SizeType i = 0; i < count; ++i) {
    if (!names.insert(nameAt(i)).second) return true;
  }
  return false;
}

// Collapses repeated names in every object of `value`. Recursion is bounded by
// the nesting limit checked before parsing.
void collapseRepeatedNames(rapidjson::Value& value, Allocator& allocator) {
  if (value.IsArray()) {
    for (auto& element : value.GetArray()) collapseRepeatedNames(element, allocator);
    return;
  }
  if (!value.IsObject()) return;
  for (auto& member : value.GetObject()) collapseRepeatedNames(member.value, allocator);
  if (hasRepeatedName(value)) rebuild(value, {}, allocator);
}

ParseFailure failure(int code, std::string message, std::size_t offset) {
  return ParseFailure{code, std::move(message), offset};
}

}  // namespace

std::optional<std::size_t> firstTooDeepOffset(std::string_view text, std::size_t limit) {
  return scan(text, limit, /*findLoneSurrogates=*/false).tooDeepAt;
}

ParseOutcome parse(std::string_view text, rapidjson::Document& out, const ParseOptions& options) {
  ParseOutcome outcome;
  out.SetNull();
  const Scan found = scan(text, kMaxNestingDepth, /*findLoneSurrogates=*/true);
  if (found.tooDeepAt) {
    outcome.failure = failure(kTooDeepError, "JSON nested deeper than " + std::to_string(kMaxNestingDepth) + " levels.",
                              *found.tooDeepAt);
    return outcome;
  }

  // The library refuses a lone high half but turns a lone low half into bytes
  // that are not UTF-8. Both become U+FFFD (an escape of the same length, so
  // offsets stay) and the handler then refuses the string or drops its member.
  std::string replaced;
  std::string_view input = text;
  if (!found.loneStrings.empty()) {
    replaced.assign(text);
    for (const LoneString& lone : found.loneStrings) {
      for (const std::size_t at : lone.loneEscapes) replaced.replace(at + 2, 4, "FFFD");
    }
    input = replaced;
  }

  rapidjson::MemoryStream memory(input.data(), input.size());
  Stream stream(memory);
  PolicyHandler handler(out, text, memory, found, options.loneSurrogates);
  rapidjson::Reader reader;
  auto generate = [&](rapidjson::Document&) {
    return reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError() == false;
  };
  out.Populate(generate);
  if (reader.HasParseError()) {
    out.SetNull();
    if (const auto at = handler.refusedAt()) {
      outcome.failure = failure(rapidjson::kParseErrorStringUnicodeSurrogateInvalid,
                                rapidjson::GetParseError_En(rapidjson::kParseErrorStringUnicodeSurrogateInvalid), *at);
    } else {
      outcome.failure = failure(static_cast<int>(reader.GetParseErrorCode()),
                                rapidjson::GetParseError_En(reader.GetParseErrorCode()), reader.GetErrorOffset());
    }
    return outcome;
  }
  if (options.topLevel == TopLevel::kContainer && !out.IsObject() && !out.IsArray()) {
    out.SetNull();
    outcome.failure = failure(kNotContainerError, "The top-level JSON value is neither an object nor an array.", 0);
    return outcome;
  }
  if (!handler.dropped().empty()) {
    rebuild(out, handler.dropped(), out.GetAllocator());
    outcome.droppedMembers = handler.droppedNames();
  }
  collapseRepeatedNames(out, out.GetAllocator());
  return outcome;
}

}  // namespace quorvi::json
