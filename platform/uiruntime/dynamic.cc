/*
 * Implements Dynamic's insertion-ordered Object, member lookup, JSON writing, the integer rule and
 * type names. Object keeps its members in a vector and searches it linearly, so find, set and
 * erase each cost time linear in the member count. Only the vector constructor with many entries
 * uses a hash table to merge repeated keys. appendJson recurses through arrays and objects,
 * writing members in stored order and quoting strings through json::appendQuoted.
 */
#include "platform/uiruntime/dynamic.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <unordered_map>

#include "util/json/escape.h"

namespace quorvi::uiruntime {

Dynamic::Object::Object(std::initializer_list<Entry> entries) {
  for (const Entry& entry : entries) set(entry.first, entry.second);
}

Dynamic::Object::Object(std::vector<Entry> entries) {
  // A few entries are cheapest to add one by one; beyond that each set() would
  // search a long list, so repeated keys are found through a hash table instead.
  constexpr std::size_t kHashedFrom = 16;
  if (entries.size() < kHashedFrom) {
    for (Entry& entry : entries) set(std::move(entry.first), std::move(entry.second));
    return;
  }
  // Marks entries whose value was moved into an earlier entry with the same key; the compaction
  // below drops them.
  std::vector<bool> repeated(entries.size(), false);
  {
    // Key -> position of its first entry. The views point into `entries`, whose
    // keys stay where they are until the table is gone.
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // With entries a=1, b=2, a=3 the table maps a to 0 and b to 1; at i=2 the key a is found,
      // entries[0] takes the value 3 and entry 2 is marked. The result is a=3, b=2, matching set()
      // in turn.
      const auto [it, added] = first.try_emplace(entries[i].first, i);
      if (!added) {
        entries[it->second].second = std::move(entries[i].second);
        repeated[i] = true;
      }
    }
  }
  // Stable in-place compaction: unmarked entries slide forward in order; the kept != i test skips
  // moving an entry onto itself.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (repeated[i]) continue;
    if (kept != i) entries[kept] = std::move(entries[i]);
    ++kept;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  entries_ = std::move(entries);
}

const Dynamic* Dynamic::Object::find(std::string_view key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Dynamic* Dynamic::Object::find(std::string_view key) {
  for (Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

void Dynamic::Object::set(std::string key, Dynamic value) {
  if (Dynamic* existing = find(key)) {
    *existing = std::move(value);
  } else {
    entries_.emplace_back(std::move(key), std::move(value));
  }
}

bool Dynamic::Object::erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// Keys are unique within an Object because set() and both constructors merge repeats, so equal
// sizes plus every key of a being found in b means the same key set. Each lookup is linear, so the
// comparison is quadratic.
bool operator==(const Dynamic::Object& a, const Dynamic::Object& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const Dynamic* other = b.find(key);
    if (other == nullptr || !(*other == value)) return false;
  }
  return true;
}

const Dynamic* Dynamic::get(std::string_view key) const {
  return isObject() ? asObject().find(key) : nullptr;
}

namespace {

void appendJson(std::string& out, const Dynamic& value) {
  switch (value.type()) {
    case Dynamic::Type::kNull: out += "null"; break;
    case Dynamic::Type::kBoolean: out += value.asBoolean() ? "true" : "false"; break;
    case Dynamic::Type::kNumber: {
      const double d = value.asNumber();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        // The shortest text that reads back as the same double.
        char buffer[32];
        // Mapping -0 to 0 keeps "-0" out of the output; to_chars writes the shortest round-trip
        // form, so 3.0 prints "3" and 0.1 prints "0.1".
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, d == 0 ? 0.0 : d);
        out.append(buffer, result.ptr);
      }
      break;
    }
    case Dynamic::Type::kString: json::appendQuoted(out, value.asString()); break;
    case Dynamic::Type::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Dynamic& element : value.asArray()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, element);
      }
      out.push_back(']');
      break;
    }
    case Dynamic::Type::kObject: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.asObject()) {
        if (!first) out.push_back(',');
        first = false;
        json::appendQuoted(out, key);
        out.push_back(':');
        appendJson(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string Dynamic::toJson() const {
  std::string out;
  appendJson(out, *this);
  return out;
}

std::optional<std::int64_t> integralNumber(double number) {
  // 2^63 is a power of two, so the bound is exact; NaN fails every comparison.
  constexpr double kLimit = 9223372036854775808.0;
  // -2^63 passes and converts exactly, while 2^63 fails the upper bound. 1.5 fails because trunc
  // gives 1. Infinities fail the range test, and -0.0 passes and converts to 0.
  if (!(number >= -kLimit && number < kLimit) || std::trunc(number) != number) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

const char* typeName(Dynamic::Type type) {
  switch (type) {
    case Dynamic::Type::kNull: return "null";
    case Dynamic::Type::kBoolean: return "boolean";
    case Dynamic::Type::kNumber: return "number";
    case Dynamic::Type::kString: return "string";
    case Dynamic::Type::kArray: return "array";
    case Dynamic::Type::kObject: return "object";
  }
  // Reached only for a Type value outside its six enumerators.
  return "unknown";
}

}  // namespace quorvi::uiruntime
