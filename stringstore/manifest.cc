#include "stringstore/manifest.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "util/json/parse.h"
#include "stringstore/storage_format.h"

namespace quorvi::stringstore {
namespace {

// The hash map's own view type: this build of the container library does not
// use std::string_view.
absl::string_view view(std::string_view s) { return {s.data(), s.size()}; }

// What a byte of a text becomes in compact JSON, as rapidjson's writer has
// always written the manifest: 0 keeps the byte; otherwise a backslash and this
// letter, and for 'u' four hexadecimal digits (upper case) of the byte.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// True when one of the eight bytes of `word` is a control character, '"' or
// '\\': the escaping tests below, eight bytes at a time (each test is exact for
// the word as a whole).
bool anyEscaped(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHigh = 0x8080808080808080;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t below = (word - kOnes * 0x20) & ~word;
  const std::uint64_t zeroQuote = (quote - kOnes) & ~quote;
  const std::uint64_t zeroBackslash = (backslash - kOnes) & ~backslash;
  return ((below | zeroQuote | zeroBackslash) & kHigh) != 0;
}

// The most `text` can take as a JSON string: quotes and six bytes per byte.
std::size_t quotedBound(std::string_view text) { return 2 + 6 * text.size(); }

// Writes `text` as a JSON string at `out`, which has room for quotedBound(text)
// bytes, and returns the end. Runs that need no escaping (nearly all text) are
// checked and copied eight bytes at a time; a text of eight bytes or more ends
// with one check of its last eight bytes instead of a byte-by-byte tail.
char* writeQuoted(char* out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  *out++ = '"';
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    std::uint64_t word;
    while (end - p >= 8) {
      std::memcpy(&word, p, sizeof word);
      if (anyEscaped(word)) break;
      std::memcpy(out, &word, sizeof word);
      out += 8;
      p += 8;
    }
    if (end - p < 8 && text.size() >= 8) {
      std::memcpy(&word, end - 8, sizeof word);
      if (!anyEscaped(word)) {
        const auto tail = static_cast<std::size_t>(end - p);
        std::memcpy(out, p, tail);
        out += tail;
        break;
      }
    }
    if (p == end) break;
    const auto byte = static_cast<unsigned char>(*p++);
    const char escape = kEscapes[byte];
    if (escape == 0) {
      *out++ = static_cast<char>(byte);
      continue;
    }
    *out++ = '\\';
    *out++ = escape;
    if (escape == 'u') {
      *out++ = '0';
      *out++ = '0';
      *out++ = kHex[byte >> 4];
      *out++ = kHex[byte & 0xF];
    }
  }
  *out++ = '"';
  return out;
}

}  // namespace

ManifestParse Manifest::parse(std::string_view text) {
  ManifestParse result;
  rapidjson::Document document;
  // A member holding an escaped lone surrogate cannot be served as text; it is
  // left out alone, so that the next write does not replace every other member.
  const json::ParseOutcome outcome =
      json::parse(text, document, {.loneSurrogates = json::LoneSurrogates::kDropTopLevelMember});
  if (!outcome.ok()) {
    result.error = outcome.failure->message + " (at offset " + std::to_string(outcome.failure->offset) + ")";
    return result;
  }
  result.unreadableKeys = outcome.droppedMembers;
  if (!document.IsObject()) {
    result.error = "The top-level JSON value is not an object.";
    return result;
  }
  Manifest manifest;
  manifest.members_.reserve(document.MemberCount());
  for (const auto& member : document.GetObject()) {
    const std::string_view key(member.name.GetString(), member.name.GetStringLength());
    // Raw bytes that are not UTF-8 (from a caller that did not check the text)
    // cannot be served either, and writing them back would make the whole
    // manifest unreadable, so such a member is dropped like one of the wrong kind.
    const bool textIsUtf8 = !member.value.IsString() ||
                            isValidUtf8({member.value.GetString(), member.value.GetStringLength()});
    if (!isValidUtf8(key) || !textIsUtf8) {
      result.unreadableKeys.emplace_back(key);
    } else if (member.value.IsString()) {
      manifest.set(key, std::string(member.value.GetString(), member.value.GetStringLength()));
    } else if (member.value.IsNull()) {
      manifest.set(key, std::nullopt);
    } else {
      result.droppedKeys.emplace_back(key);
    }
  }
  result.manifest = std::move(manifest);
  return result;
}

std::string Manifest::serialize() const {
  // The manifest is rewritten whole at every change, so this is on the path of
  // every set. The text is written through a pointer into a buffer sized for
  // the members without escapes; a member that could overflow it (escapes can
  // take six bytes per byte) grows it first.
  std::size_t plain = 2;
  for (const auto& [key, member] : members_) plain += key.size() + 4 + (member ? member->size() + 2 : 4);
  std::string out(plain + plain / 8 + 64, '\0');
  std::size_t used = 0;
  out[used++] = '{';
  for (const auto& [key, member] : members_) {
    const std::size_t bound = 1 + quotedBound(key) + 1 + (member ? quotedBound(*member) : 4) + 1;
    if (out.size() - used < bound) out.resize(std::max(out.size() * 2, used + bound));
    char* p = out.data() + used;
    if (used > 1) *p++ = ',';
    p = writeQuoted(p, key);
    *p++ = ':';
    if (member) {
      p = writeQuoted(p, *member);
    } else {
      std::memcpy(p, "null", 4);
      p += 4;
    }
    used = static_cast<std::size_t>(p - out.data());
  }
  out.resize(used + 1);
  out[used] = '}';
  return out;
}

const Manifest::Member* Manifest::find(std::string_view key) const {
  auto it = members_.find(view(key));
  return it == members_.end() ? nullptr : &it->second;
}

void Manifest::set(std::string_view key, Member member) { members_.insert_or_assign(std::string(key), std::move(member)); }

bool Manifest::erase(std::string_view key) {
  auto it = members_.find(view(key));
  if (it == members_.end()) return false;
  members_.erase(it);
  return true;
}

std::vector<std::string> Manifest::keys() const {
  std::vector<std::string> keys;
  keys.reserve(members_.size());
  for (const auto& [key, member] : members_) keys.push_back(key);
  return keys;
}

}  // namespace quorvi::stringstore
