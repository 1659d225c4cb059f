// The string storage against a model: seeded random operation sequences run
// through StringStorage (the C++ calls the StringStorage module makes, with the
// arguments as the bundle's values arrive) and through a plain in-memory map;
// every answer, every error object and what a fresh instance (a later launch)
// reads back must agree. A failing sequence is shrunk to a minimal one and
// printed with its seed.
//
// Short form in the normal suite; QUORVI_MODEL_OPS and QUORVI_MODEL_SEED make
// a long run (model_support.h).

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "stringstore/error_object.h"
#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"
#include "stringstore/string_storage.h"
#include "tests/model/model_support.h"
#include "tests/support/temp_dir.h"

namespace quorvi::model {
namespace {

namespace ss = quorvi::stringstore;
using rapidjson::Document;
using rapidjson::Value;

// ---------------------------------------------------------------------------
// Operations

// A key or other argument as the bundle may pass it.
struct Arg {
  // How the bundle may pass a key: kNumber keeps its decimal digits in `text` and argValue turns
  // them into a JSON integer, kNull ignores `text`, and kText may be empty, very long or not
  // UTF-8.
  enum class Type { kText, kNumber, kNull } type = Type::kText;
  std::string text;
};

// One entry of a multiSet or multiMerge.
struct Entry {
  // kPair sends [key, value], kThree appends a third element 1, and kNotArray sends the bare
  // value. Only a kPair entry with a text key and a string value gets past entryAccepted.
  enum class Shape { kPair, kThree, kNotArray } shape = Shape::kPair;
  Arg key;
  std::string value;
  // When set, `value` holds decimal digits and is sent as a JSON integer instead of a string; the
  // model then expects an invalid-entry error for that entry.
  bool valueIsNumber = false;
};

// kReopen and kInvalidate produce no answer of their own: reopen is checked by reading the whole
// content back, and invalidate is checked only through the operations that follow it.
enum class Kind { kGet, kSet, kMerge, kRemove, kClear, kAllKeys, kReopen, kInvalidate };

// Get and remove fill only `keys`, set and merge only `entries`; argumentsOf sends the keys
// followed by the entries, so the other list must stay empty.
struct Op {
  Kind kind = Kind::kGet;
  std::vector<Arg> keys;
  std::vector<Entry> entries;
};

// Operation names as reports print them.
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kGet: return "multiGet";
    case Kind::kSet: return "multiSet";
    case Kind::kMerge: return "multiMerge";
    case Kind::kRemove: return "multiRemove";
    case Kind::kClear: return "clear";
    case Kind::kAllKeys: return "getAllKeys";
    case Kind::kReopen: return "reopen (a new process)";
    case Kind::kInvalidate: return "invalidate";
  }
  return "?";
}

// Numbers print as their digits, null as null, and text is quoted through printable and cut to 40
// bytes.
std::string describeArg(const Arg& arg) {
  switch (arg.type) {
    case Arg::Type::kNumber: return arg.text;
    case Arg::Type::kNull: return "null";
    case Arg::Type::kText: return printable(arg.text, 40);
  }
  return "?";
}

// One line per operation for the minimal-sequence report. A kThree entry shows its trailing 1, a
// kNotArray entry shows only its value, and clear, getAllKeys, reopen and invalidate print just
// their name.
std::string describe(const Op& op) {
  std::string out = kindName(op.kind);
  if (op.kind == Kind::kGet || op.kind == Kind::kRemove) {
    out += " [";
    for (std::size_t i = 0; i < op.keys.size(); ++i) out += (i ? ", " : "") + describeArg(op.keys[i]);
    out += "]";
  } else if (op.kind == Kind::kSet || op.kind == Kind::kMerge) {
    out += " [";
    for (std::size_t i = 0; i < op.entries.size(); ++i) {
      const Entry& e = op.entries[i];
      out += i ? ", " : "";
      const std::string value = e.valueIsNumber ? e.value : printable(e.value, 60);
      switch (e.shape) {
        case Entry::Shape::kPair: out += "[" + describeArg(e.key) + ", " + value + "]"; break;
        case Entry::Shape::kThree: out += "[" + describeArg(e.key) + ", " + value + ", 1]"; break;
        case Entry::Shape::kNotArray: out += value; break;
      }
    }
    out += "]";
  }
  return out;
}

// The JSON value sent for `arg`. Text is copied into `allocator`, so the result must live in a
// value that uses that allocator; stoi only ever sees the digits the generator wrote.
Value argValue(const Arg& arg, Document::AllocatorType& allocator) {
  switch (arg.type) {
    case Arg::Type::kNumber: return Value(std::stoi(arg.text));
    case Arg::Type::kNull: return Value(rapidjson::kNullType);
    case Arg::Type::kText: break;
  }
  return Value(arg.text.data(), static_cast<rapidjson::SizeType>(arg.text.size()), allocator);
}

// The value is built first and then moved into the array by PushBack, so it is only the bare value
// when the shape is kNotArray.
Value entryValue(const Entry& e, Document::AllocatorType& allocator) {
  Value value = e.valueIsNumber
                    ? Value(std::stoi(e.value))
                    : Value(e.value.data(), static_cast<rapidjson::SizeType>(e.value.size()), allocator);
  if (e.shape == Entry::Shape::kNotArray) return value;
  Value array(rapidjson::kArrayType);
  array.PushBack(argValue(e.key, allocator), allocator);
  array.PushBack(value, allocator);
  if (e.shape == Entry::Shape::kThree) array.PushBack(Value(1), allocator);
  return array;
}

// Serialises without whitespace. Expected error objects are compared to the storage's output in
// this form, byte for byte, so their member order must match what the storage writes.
std::string compact(const Value& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  value.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

// ---------------------------------------------------------------------------
// Generation

class Generator {
 public:
  // The seed is spread by mixSeed so that neighbouring seeds give unrelated streams; the same seed
  // always gives the same sequence, which replaying a reported seed depends on.
  explicit Generator(std::uint64_t seed) : random_(mixSeed(seed)) {}

  std::vector<Op> sequence() {
    // Sequences have 20 to 199 operations.
    std::vector<Op> ops(20 + below(180));
    for (Op& op : ops) op = next();
    return ops;
  }

 private:
  // n must be positive; every caller passes a constant size or a count of at least one.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(random_() % n); }
  // `percent` out of 100, drawn from the same stream.
  bool chance(unsigned percent) { return below(100) < percent; }

  // 88% of keys come from the small pool, so gets, merges and removes often hit keys already
  // written. The rest are empty, numeric or null keys (rejected by keyError), long keys of 300 to
  // 499 bytes, and byte strings that write rejects as not UTF-8.
  Arg key() {
    static const char* const pool[] = {"a", "b", "c", "k1", "K1", "user.settings", "caf\xc3\xa9",
                                       "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x98\x80 emoji", "manifest.json",
                                       "two  spaces", "quote\"and\\slash", "line\nbreak",
                                       "lone \xef\xbf\xbd"};  // U+FFFD: never the lone surrogate's entry
    const std::size_t roll = below(100);
    if (roll < 88) return Arg{Arg::Type::kText, pool[below(std::size(pool))]};
    if (roll < 91) return Arg{Arg::Type::kText, ""};
    if (roll < 93) return Arg{Arg::Type::kNumber, std::to_string(below(100))};
    if (roll < 94) return Arg{Arg::Type::kNull, ""};
    if (roll < 97) return Arg{Arg::Type::kText, std::string(300 + below(200), 'L')};  // a long key
    return Arg{Arg::Type::kText, below(2) ? "bad\xff" : "lone \xed\xa0\x80"};          // not UTF-8
  }

  // Text of `units` UTF-16 code units, mixing one-, two-, three- and four-byte characters.
  std::string text(std::size_t units) {
    // The count is kept in UTF-16 units, not bytes, so the byte length of the result varies with
    // the mix.
    std::string out;
    std::size_t have = 0;
    // One mix per call: with mix 0 the text is plain ASCII letters, otherwise about three in eight
    // characters are multi-byte.
    const unsigned mix = static_cast<unsigned>(below(4));
    while (have < units) {
      const std::size_t c = mix == 0 ? 0 : below(8);
      // A four-byte character needs two free units; when only one is left, c is 7 and falls
      // through to an ASCII letter, so the result is always exactly `units` long.
      if (c == 7 && have + 2 <= units) {
        out += "\xf0\x9f\x98\x80";  // outside the Basic Multilingual Plane: two units
        have += 2;
      } else if (c == 6) {
        out += "\xe2\x82\xac";
        ++have;
      } else if (c == 5) {
        out += "\xc3\xa9";
        ++have;
      } else {
        // Example: with units 3 and draws 7, 7, the first adds two units, the second finds only
        // one left and adds a letter.
        out.push_back(static_cast<char>('a' + below(26)));
        ++have;
      }
    }
    return out;
  }

  // Set values: 45% short text (possibly empty when below returns 0), then texts around and beyond
  // the inline limit, an empty string, text that is not JSON, and bytes that write must reject.
  std::string plainValue() {
    const std::size_t roll = below(100);
    if (roll < 45) return text(below(40));
    if (roll < 75) return text(1020 + below(10));  // both sides of the inline limit
    if (roll < 92) return text(1025 + below(6000));
    if (roll < 95) return "";
    if (roll < 97) return "not json {";
    return below(2) ? "raw \xff bytes" : "lone \xed\xb0\x80";  // not UTF-8
  }

  // Above depth 2 only the scalar and array cases 0 to 5 can be drawn, which stops the nesting;
  // cases 6 to 8 open a nested object.
  void jsonValue(std::string& out, int depth) {
    const std::size_t roll = below(depth > 2 ? 6 : 9);
    switch (roll) {
      case 0: out += std::to_string(static_cast<int>(below(5))); break;
      case 1: out += below(2) ? "1.5" : "2.0"; break;
      case 2: out += below(2) ? "true" : "false"; break;
      case 3: out += "null"; break;
      case 4: out += "\"" + std::string(1, static_cast<char>('p' + below(4))) + "\""; break;
      case 5: out += below(2) ? "[1,2]" : "[]"; break;
      default: jsonObject(out, depth + 1); break;
    }
  }

  // Up to three names are drawn and a repeated one is skipped, so generated objects never name a
  // member twice and may be "{}". A comma is added only when a member already follows the opening
  // brace.
  void jsonObject(std::string& out, int depth) {
    static const char* const names[] = {"a", "b", "c", "d", "x"};
    out += "{";
    const std::size_t n = below(4);
    std::set<std::size_t> used;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t name = below(std::size(names));
      if (!used.insert(name).second) continue;
      if (out.back() != '{') out += ",";
      out += "\"" + std::string(names[name]) + "\":";
      jsonValue(out, depth);
    }
    out += "}";
  }

  // `incoming` is true for a merge argument and false for a stored value written by set. Only
  // stored values may be padded or name a member twice; for an incoming value, rolls 80 to 87 fall
  // through to the non-object texts.
  std::string mergeValue(bool incoming) {
    const std::size_t roll = below(100);
    if (roll < 80) {
      std::string out;
      jsonObject(out, 0);
      if (!incoming && below(3) == 0) {
        // A stored object padded over the inline limit.
        out.insert(1, "\"pad\":\"" + std::string(1100 + below(400), 'z') + "\"" + (out.size() > 2 ? "," : ""));
      }
      return out;
    }
    // Duplicate names are produced only in stored values, so the collapse and the
    // Stored::unchanged rules are exercised; incoming values never carry them.
    if (roll < 88 && !incoming) return below(2) ? "{\"a\":3,\"a\":2}" : "{\"b\":{\"c\":1,\"c\":5},\"a\":1}";
    if (roll < 92) return below(2) ? "[1,2]" : "7";
    // Valid JSON that the storage must accept; after a merge the stored text is re-serialised,
    // which is why non-exact values are compared as JSON.
    if (roll < 96) return "{ \"a\" : 1 }";  // not compact
    // Either a truncated object, which gives a parse error, or plain text, which is not JSON at
    // all.
    return below(2) ? "{\"a\":" : "plain text";
  }

  // For set, one value in four is a JSON object so that later merges find objects to merge into.
  // The shape roll then makes 2% three-element entries, 2% bare values and 1% numeric values,
  // which replace the text.
  Entry entry(bool merge) {
    Entry e;
    e.key = key();
    e.value = merge ? mergeValue(true) : (below(4) == 0 ? mergeValue(false) : plainValue());
    const std::size_t roll = below(100);
    if (roll < 2) e.shape = Entry::Shape::kThree;
    else if (roll < 4) e.shape = Entry::Shape::kNotArray;
    else if (roll < 5) {
      e.valueIsNumber = true;
      e.value = std::to_string(below(10));
    }
    return e;
  }

  // Per mille: 22% get, 30% set, 20% merge, 13% remove, 2% clear, 7% getAllKeys, 4.5% reopen and
  // 1.5% invalidate.
  Op next() {
    Op op;
    const std::size_t roll = below(1000);
    if (roll < 220) {
      op.kind = Kind::kGet;
      for (std::size_t n = 1 + below(4); n > 0; --n) op.keys.push_back(key());
    } else if (roll < 520) {
      op.kind = Kind::kSet;
      for (std::size_t n = 1 + below(3); n > 0; --n) op.entries.push_back(entry(false));
    } else if (roll < 720) {
      op.kind = Kind::kMerge;
      for (std::size_t n = 1 + below(3); n > 0; --n) op.entries.push_back(entry(true));
    } else if (roll < 850) {
      op.kind = Kind::kRemove;
      for (std::size_t n = 1 + below(3); n > 0; --n) op.keys.push_back(key());
    } else if (roll < 870) {
      op.kind = Kind::kClear;
    } else if (roll < 940) {
      op.kind = Kind::kAllKeys;
    } else if (roll < 985) {
      op.kind = Kind::kReopen;
    } else {
      op.kind = Kind::kInvalidate;
    }
    return op;
  }

  // The 64-bit Mersenne twister every draw comes from.
  std::mt19937_64 random_;
};

// ---------------------------------------------------------------------------
// The model

// A parsed JSON value as the bundle's JSON.parse reads it: where an object
// names a member twice, the last one counts (at the place of the first).
void collapseDuplicates(Value& value, Document::AllocatorType& allocator) {
  // Builds a new object in order of first appearance; a later member with the same name overwrites
  // the value already placed. Children are collapsed before they are moved, so nested duplicates
  // go too. Example: {"a":3,"a":2} becomes {"a":2}. `allocator` must be the one of the document
  // that owns `value`, because members are moved, not copied.
  if (value.IsArray()) {
    for (auto& item : value.GetArray()) collapseDuplicates(item, allocator);
    return;
  }
  if (!value.IsObject()) return;
  Value out(rapidjson::kObjectType);
  for (auto& member : value.GetObject()) {
    collapseDuplicates(member.value, allocator);
    auto found = out.FindMember(member.name);
    if (found != out.MemberEnd()) {
      found->value = member.value;
    } else {
      out.AddMember(member.name, member.value, allocator);
    }
  }
  value = out;
}

// True when an object at any depth, including inside arrays, uses a name more than once.
bool hasDuplicateNames(const Value& value) {
  if (value.IsArray()) {
    for (const auto& item : value.GetArray()) {
      if (hasDuplicateNames(item)) return true;
    }
    return false;
  }
  if (!value.IsObject()) return false;
  std::set<std::string> names;
  for (const auto& member : value.GetObject()) {
    if (!names.insert(std::string(member.name.GetString(), member.name.GetStringLength())).second) return true;
    if (hasDuplicateNames(member.value)) return true;
  }
  return false;
}

// Deep value equality, numbers by numeric value, member order ignored.
bool sameJson(const Value& a, const Value& b) {
  // Numbers are compared by value, so 1 equals 1.0; when neither is a double, both must fit int64
  // or both must fit uint64 to be compared at all.
  if (a.IsNumber() && b.IsNumber()) {
    if (a.IsDouble() || b.IsDouble()) return a.GetDouble() == b.GetDouble();
    if (a.IsInt64() && b.IsInt64()) return a.GetInt64() == b.GetInt64();
    return a.IsUint64() && b.IsUint64() && a.GetUint64() == b.GetUint64();
  }
  if (a.GetType() != b.GetType()) return false;
  if (a.IsObject()) {
    // Equal counts plus every member of `a` found in `b` means equality only because neither side
    // names a member twice; FindMember would match just the first of two.
    if (a.MemberCount() != b.MemberCount()) return false;
    for (const auto& member : a.GetObject()) {
      auto other = b.FindMember(member.name);
      if (other == b.MemberEnd() || !sameJson(member.value, other->value)) return false;
    }
    return true;
  }
  if (a.IsArray()) {
    if (a.Size() != b.Size()) return false;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i) {
      if (!sameJson(a[i], b[i])) return false;
    }
    return true;
  }
  // Strings, booleans and nulls fall through to rapidjson's equality.
  return a == b;
}

// Merges `source` into `target` (both objects): objects into objects
// recursively, anything else replaces what differs. True when `target` changed.
bool modelMerge(Value& target, const Value& source, Document::AllocatorType& allocator) {
  // Only `source`'s members are visited, and members of `target` that `source` does not name stay
  // untouched.
  bool changed = false;
  for (const auto& member : source.GetObject()) {
    auto found = target.FindMember(member.name);
    if (member.value.IsObject()) {
      if (found != target.MemberEnd() && found->value.IsObject()) {
        // The recursive call comes first in the || so it always runs, even when `changed` is
        // already true.
        changed = modelMerge(found->value, member.value, allocator) || changed;
      } else if (found != target.MemberEnd()) {
        // An object replacing a non-object always counts as a change.
        found->value.CopyFrom(member.value, allocator);
        changed = true;
      } else {
        // Name and value are copied into `target`'s allocator, because `source` belongs to another
        // document.
        target.AddMember(Value(member.name, allocator), Value(member.value, allocator), allocator);
        changed = true;
      }
    } else if (found == target.MemberEnd()) {
      target.AddMember(Value(member.name, allocator), Value(member.value, allocator), allocator);
      changed = true;
    } else if (!sameJson(found->value, member.value)) {
      found->value.CopyFrom(member.value, allocator);
      changed = true;
    }
  }
  return changed;
}

// What a stored value must read as: its exact text, or (after a merge rewrote
// it) any compact text of the same JSON value that names no member twice.
struct Stored {
  // After a merge this holds the compact text of the expected JSON, so it always parses.
  std::string text;
  // True: the storage must return `text` byte for byte; false: any compact text of the same JSON
  // value is accepted.
  bool exact = true;
  // A stored object that names a member twice, merged with nothing to change:
  // it may stay as it was, or be rewritten without the duplicate.
  std::optional<std::string> unchanged;
};

// Only valid UTF-8 keys and values may be stored; write turns anything else into an error.
bool storable(std::string_view text) { return ss::isValidUtf8(text); }

// An expected error object; a JSON parse failure is known by the byte offset
// at which the text that must be reported fails.
struct ExpectedError {
  // Empty when parseErrorOffset is set, because a parse error is matched by its shape and offset.
  std::string json;                 // the whole object, when it is fixed
  std::optional<std::size_t> parseErrorOffset;
};

// values_ holds what the storage should contain. check must be called once per operation, in the
// order the operations ran, because it both judges the answer and applies the operation.
class Model {
 public:
  // The expected answer of `op` (not for reopen/invalidate); updates the model.
  // Returns a description of the first difference from `actual`, or "".
  std::string check(const Op& op, const Value& actual) {
    // Errors are collected in argument order, which checkErrors requires the storage's list to
    // follow.
    std::vector<ExpectedError> errors;
    switch (op.kind) {
      case Kind::kGet: return checkGet(op, actual);
      case Kind::kSet:
        for (const Entry& e : op.entries) {
          // A rejected entry leaves the model unchanged and adds exactly one error; accepted
          // entries may still fail in write or merge.
          if (!entryAccepted(e, errors)) continue;
          write(e.key.text, e.value, true, errors);
        }
        return checkErrors(errors, actual, 1);
      case Kind::kMerge:
        for (const Entry& e : op.entries) {
          if (!entryAccepted(e, errors)) continue;
          merge(e.key.text, e.value, errors);
        }
        return checkErrors(errors, actual, 1);
      case Kind::kRemove:
        for (const Arg& key : op.keys) {
          if (auto error = keyError(key)) {
            errors.push_back(*error);
            continue;
          }
          values_.erase(key.text);
        }
        return checkErrors(errors, actual, 1);
      case Kind::kClear:
        values_.clear();
        // Clear expects the one-element answer [null] and nothing else.
        return compact(actual) == "[null]" ? "" : "clear answered " + compact(actual);
      case Kind::kAllKeys: return checkAllKeys(actual);
      case Kind::kReopen:
      case Kind::kInvalidate: break;
    }
    return "";
  }

  // Compares the whole content that `storage` reads with the model.
  std::string checkContent(ss::StringStorage& storage) {
    // The key list is checked first, then one multiGet over every model key, in the map's sorted
    // order, has to read back each value.
    const Document all = storage.getAllKeys();
    if (std::string why = checkAllKeys(all); !why.empty()) return why;
    Document keys(rapidjson::kArrayType);
    for (const auto& [key, stored] : values_) {
      keys.PushBack(Value(key.data(), static_cast<rapidjson::SizeType>(key.size()), keys.GetAllocator()),
                    keys.GetAllocator());
    }
    const Document got = storage.multiGet(keys);
    Op op;
    op.kind = Kind::kGet;
    for (const auto& [key, stored] : values_) op.keys.push_back(Arg{Arg::Type::kText, key});
    return checkGet(op, got);
  }

 private:
  // Number and null keys give the not-string message with the compact key appended, plus a "key"
  // member holding the key as sent; an empty text key gives the empty message. Every other text
  // key passes here, even a long or non-UTF-8 one.
  std::optional<ExpectedError> keyError(const Arg& key) {
    Document object(rapidjson::kObjectType);
    auto& allocator = object.GetAllocator();
    if (key.type != Arg::Type::kText) {
      const Value v = argValue(key, allocator);
      const std::string message = std::string(ss::kInvalidKeyNotStringMessage) + compact(v);
      object.AddMember("message", Value(message.c_str(), allocator), allocator);
      object.AddMember("key", Value(v, allocator), allocator);
    } else if (key.text.empty()) {
      object.AddMember("message", Value(std::string(ss::kInvalidKeyEmptyMessage).c_str(), allocator), allocator);
      object.AddMember("key", Value("", allocator), allocator);
    } else {
      return std::nullopt;
    }
    return ExpectedError{compact(object), std::nullopt};
  }

  // The checks run in a fixed order, shape first, then key, then a numeric value, so each entry
  // yields at most one error: a kThree entry with a null key reports only the entry error.
  bool entryAccepted(const Entry& e, std::vector<ExpectedError>& errors) {
    Document scratch;
    if (e.shape != Entry::Shape::kPair) {
      const std::string message =
          std::string(ss::kInvalidEntryMessage) + compact(entryValue(e, scratch.GetAllocator()));
      errors.push_back(ExpectedError{messageOnly(message), std::nullopt});
      return false;
    }
    if (auto error = keyError(e.key)) {
      errors.push_back(*error);
      return false;
    }
    if (e.valueIsNumber) {
      const std::string message =
          std::string(ss::kInvalidEntryMessage) + compact(entryValue(e, scratch.GetAllocator()));
      errors.push_back(ExpectedError{messageOnly(message), std::nullopt});
      return false;
    }
    return true;
  }

  // "message" comes before the optional "key" member, the order the compact comparison expects.
  static std::string messageOnly(const std::string& message, const std::string* key = nullptr) {
    Document object(rapidjson::kObjectType);
    auto& allocator = object.GetAllocator();
    object.AddMember("message", Value(message.data(), static_cast<rapidjson::SizeType>(message.size()), allocator),
                     allocator);
    if (key) {
      object.AddMember("key", Value(key->data(), static_cast<rapidjson::SizeType>(key->size()), allocator),
                       allocator);
    }
    return compact(object);
  }

  // A non-UTF-8 key or value gives one error whose "key" member holds the raw key, and leaves
  // values_ as it was.
  void write(const std::string& key, const std::string& value, bool exact, std::vector<ExpectedError>& errors) {
    if (!storable(key) || !storable(value)) {
      errors.push_back(ExpectedError{messageOnly(std::string(ss::kNotUtf8Message), &key), std::nullopt});
      return;
    }
    values_[key] = Stored{value, exact};
  }

  // Missing key: the incoming text is stored verbatim and exactly, even when it is not JSON or not
  // an object. An incoming parse error is reported before a stored one, and both before the
  // not-an-object check.
  void merge(const std::string& key, const std::string& incomingText, std::vector<ExpectedError>& errors) {
    auto found = values_.find(key);
    if (found == values_.end()) {
      write(key, incomingText, true, errors);
      return;
    }
    Document stored;
    Document incoming;
    stored.Parse(found->second.text.data(), found->second.text.size());
    incoming.Parse(incomingText.data(), incomingText.size());
    if (incoming.HasParseError()) {
      errors.push_back(ExpectedError{"", incoming.GetErrorOffset()});
      return;
    }
    if (stored.HasParseError()) {
      errors.push_back(ExpectedError{"", stored.GetErrorOffset()});
      return;
    }
    if (!stored.IsObject() || !incoming.IsObject()) {
      errors.push_back(ExpectedError{messageOnly(std::string(ss::kMergeNotObjectMessage) + key, &key), std::nullopt});
      return;
    }
    // Recorded before collapsing, since the collapse removes the evidence.
    const bool duplicates = hasDuplicateNames(stored);
    collapseDuplicates(stored, stored.GetAllocator());
    collapseDuplicates(incoming, incoming.GetAllocator());
    // An empty incoming object still counts as a rewrite. When nothing changed and the stored
    // object had no duplicates, the entry is kept as it was, exact text included.
    if (incoming.MemberCount() == 0 || modelMerge(stored, incoming, stored.GetAllocator())) {
      values_[key] = Stored{compact(stored), false, std::nullopt};
    } else if (duplicates) {
      // value_or keeps the earliest original text across repeated no-op merges, so the pre-merge
      // form stays acceptable.
      const std::string before = found->second.unchanged.value_or(found->second.text);
      values_[key] = Stored{compact(stored), false, before};
    }
  }

  // The answer must be an array of `length` elements whose first is null when no error is
  // expected, otherwise an array with one error object per expected error, in the same order.
  static std::string checkErrors(const std::vector<ExpectedError>& expected, const Value& actual,
                                 std::size_t length) {
    if (!actual.IsArray() || actual.Size() != length) return "answer is not an array of " + std::to_string(length);
    const Value& got = actual[0];
    if (expected.empty()) return got.IsNull() ? "" : "errors " + compact(got) + ", expected null";
    if (!got.IsArray() || got.Size() != expected.size()) {
      return "errors " + compact(got) + ", expected " + std::to_string(expected.size()) + " error(s)";
    }
    for (rapidjson::SizeType i = 0; i < got.Size(); ++i) {
      const ExpectedError& e = expected[i];
      if (e.parseErrorOffset) {
        const Value& error = got[i];
        // The code prefix is "E" followed by the uppercased JSON error domain.
        const std::string code = std::string("E") + [] {
          std::string up(ss::kJsonErrorDomain);
          for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          return up;
        }();
        // A parse error must be an object with a code starting with that prefix, the JSON error
        // domain, a message, a userInfo and a nativeStackIOS; its message text itself is not
        // compared.
        const bool shaped = error.IsObject() && error.HasMember("code") && error["code"].IsString() &&
                            std::string(error["code"].GetString()).starts_with(code) && error.HasMember("message") &&
                            error.HasMember("domain") && error["domain"] == Value(rapidjson::StringRef(
                                                                                 ss::kJsonErrorDomain.data(),
                                                                                 ss::kJsonErrorDomain.size())) &&
                            error.HasMember("userInfo") && error.HasMember("nativeStackIOS");
        if (!shaped) return "error " + std::to_string(i) + " is " + compact(error) + ", expected a JSON parse error";
        const Value& info = error["userInfo"];
        if (!info.IsObject() || !info.HasMember("offset") || !info["offset"].IsUint64() ||
            info["offset"].GetUint64() != *e.parseErrorOffset) {
          return "parse error " + compact(error) + " does not name offset " + std::to_string(*e.parseErrorOffset) +
                 " (the text that must be reported)";
        }
        continue;
      }
      // Every other error must equal the expected compact object exactly.
      if (compact(got[i]) != e.json) return "error " + std::to_string(i) + " is " + compact(got[i]) + ", expected " + e.json;
    }
    return "";
  }

  // A missing key must read null. An exact value must match byte for byte. Otherwise the kept
  // original passes, or else the text must parse, name no member twice and equal the expected
  // JSON.
  std::string checkValue(const std::string& key, const Value& got) const {
    auto found = values_.find(key);
    if (found == values_.end()) return got.IsNull() ? "" : "key " + printable(key) + " reads " + printable(compact(got)) + ", expected null";
    if (!got.IsString()) return "key " + printable(key) + " reads " + compact(got) + ", expected " + printable(found->second.text);
    const std::string text(got.GetString(), got.GetStringLength());
    if (found->second.exact) {
      return text == found->second.text
                 ? ""
                 : "key " + printable(key) + " reads " + printable(text) + ", expected " + printable(found->second.text);
    }
    if (found->second.unchanged && text == *found->second.unchanged) return "";
    Document actual;
    actual.Parse(text.data(), text.size());
    Document expected;
    expected.Parse(found->second.text.data(), found->second.text.size());
    if (actual.HasParseError()) return "key " + printable(key) + " reads " + printable(text) + ": not JSON after a merge";
    if (hasDuplicateNames(actual)) return "key " + printable(key) + " reads " + printable(text) + ": names a member twice";
    if (!sameJson(actual, expected)) {
      return "key " + printable(key) + " reads " + printable(text) + ", expected " + printable(found->second.text);
    }
    return "";
  }

  // The answer must be [null, rows] with one [key, value] row per requested key, in request order,
  // each key echoed as it was sent; number and null keys must read null.
  std::string checkGet(const Op& op, const Value& actual) {
    if (!actual.IsArray() || actual.Size() != 2) return "multiGet answer " + compact(actual);
    if (!actual[0].IsNull()) return "multiGet errors " + compact(actual[0]);
    const Value& rows = actual[1];
    if (!rows.IsArray() || rows.Size() != op.keys.size()) return "multiGet rows " + compact(rows);
    Document scratch;
    for (rapidjson::SizeType i = 0; i < rows.Size(); ++i) {
      const Value& row = rows[i];
      if (!row.IsArray() || row.Size() != 2) return "multiGet row " + compact(row);
      if (!(row[0] == argValue(op.keys[i], scratch.GetAllocator()))) {
        return "multiGet row " + std::to_string(i) + " names " + compact(row[0]);
      }
      if (op.keys[i].type != Arg::Type::kText) {
        if (!row[1].IsNull()) return "multiGet of a key that is not text gave " + compact(row[1]);
        continue;
      }
      if (std::string why = checkValue(op.keys[i].text, row[1]); !why.empty()) return why;
    }
    return "";
  }

  // Both lists are compared sorted, since std::map orders its keys the way std::sort does; a key
  // listed twice makes the lists differ.
  std::string checkAllKeys(const Value& actual) {
    if (!actual.IsArray() || actual.Size() != 2 || !actual[0].IsNull() || !actual[1].IsArray()) {
      return "getAllKeys answered " + compact(actual);
    }
    std::vector<std::string> got;
    for (const auto& key : actual[1].GetArray()) {
      if (!key.IsString()) return "getAllKeys listed " + compact(key);
      got.emplace_back(key.GetString(), key.GetStringLength());
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected;
    for (const auto& [key, stored] : values_) expected.push_back(key);
    if (got == expected) return "";
    std::string out = "getAllKeys listed [";
    for (const auto& k : got) out += printable(k, 20) + " ";
    out += "], expected [";
    for (const auto& k : expected) out += printable(k, 20) + " ";
    return out + "]";
  }

  // Keyed by the raw key text; ordered, so reports and content checks come out sorted.
  std::map<std::string, Stored> values_;
};

// ---------------------------------------------------------------------------
// Running a sequence

struct Run {
  // Declared first, so the folder exists before `dir` is computed and is removed only after
  // `storage` is gone.
  test_support::TempDir temp;
  std::filesystem::path dir = temp.path() / "support" / "com.example.app" / ss::kStorageDirectoryName;
  // Optional, so open can replace the instance in place.
  std::optional<ss::StringStorage> storage;

  Run() { open(); }
  // emplace destroys the old instance before building the new one, and each instance gets a new
  // SharedState, so the reopened store can rely on nothing but what is on disk.
  void open() {
    ss::StorageOptions options;
    options.directory = dir;
    options.backupExclusion = ss::BackupExclusion::kLeaveAlone;
    options.shared = std::make_shared<ss::SharedState>();
    storage.emplace(std::move(options));
  }
};

// Clear, getAllKeys, reopen and invalidate get an empty array, since their ops have no keys and no
// entries.
Document argumentsOf(const Op& op) {
  Document args(rapidjson::kArrayType);
  auto& allocator = args.GetAllocator();
  for (const Arg& key : op.keys) args.PushBack(argValue(key, allocator), allocator);
  for (const Entry& e : op.entries) args.PushBack(entryValue(e, allocator), allocator);
  return args;
}

// Runs `ops` on a fresh storage and the model; the first divergence, if any.
std::optional<std::string> runSequence(const std::vector<Op>& ops) {
  // A new folder and a new model on every call, so shrinkSequence can replay each candidate
  // independently of the runs before it.
  Run run;
  Model model;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    const Document args = argumentsOf(op);
    Document answer;
    switch (op.kind) {
      case Kind::kGet: answer = run.storage->multiGet(args); break;
      case Kind::kSet: answer = run.storage->multiSet(args); break;
      case Kind::kMerge: answer = run.storage->multiMerge(args); break;
      case Kind::kRemove: answer = run.storage->multiRemove(args); break;
      case Kind::kClear: answer = run.storage->clear(); break;
      case Kind::kAllKeys: answer = run.storage->getAllKeys(); break;
      case Kind::kInvalidate: run.storage->invalidate(); break;
      case Kind::kReopen: run.open(); break;
    }
    // A reopen has no answer, so the whole content is compared with the model instead.
    std::string why = op.kind == Kind::kReopen ? model.checkContent(*run.storage) : model.check(op, answer);
    if (!why.empty()) return "op " + std::to_string(i) + " (" + kindName(op.kind) + "): " + why;
  }
  // A final reopen after the last operation checks what a later launch reads back.
  run.open();
  if (std::string why = model.checkContent(*run.storage); !why.empty()) return "read back by a new process: " + why;
  return std::nullopt;
}

// Counts for the summary line.
struct Totals {
  std::size_t sequences = 0;
  std::size_t operations = 0;
  std::size_t divergences = 0;
};

TEST(StringStorageModelTest, RandomSequencesAgreeWithTheModel) {
  preferMemoryTemporaryFolder();
  ss::setLogThreshold(static_cast<ss::LogLevel>(5));  // key errors are logged by design; keep the run quiet
  // The run stops at the first sequence that reaches the budget, so it may overrun it by up to 199
  // operations.
  const std::size_t budget = operationBudget(6000);
  const std::uint64_t seed0 = firstSeed();
  Totals totals;
  std::vector<std::string> reports;
  for (std::uint64_t seed = seed0; totals.operations < budget; ++seed) {
    const std::vector<Op> ops = Generator(seed).sequence();
    ++totals.sequences;
    totals.operations += ops.size();
    auto why = runSequence(ops);
    if (!why) continue;
    ++totals.divergences;
    // Only the first three divergences are shrunk; up to seventeen more are listed with their seed
    // alone.
    if (reports.size() >= 3) {
      if (reports.size() < 20) reports.push_back("seed " + std::to_string(seed) + " (not shrunk): " + *why + "\n");
      continue;
    }  // shrinking is costly; the first few tell enough
    // runSequence converts to the std::function that shrinkSequence expects, and every candidate
    // it tries is run from scratch.
    auto [minimal, divergence] = shrinkSequence<Op>(ops, *why, runSequence);
    std::string report = "seed " + std::to_string(seed) + ": " + divergence + "\n  minimal sequence (" +
                         std::to_string(minimal.size()) + " of " + std::to_string(ops.size()) + " ops):\n";
    for (const Op& op : minimal) report += "    " + describe(op) + "\n";
    reports.push_back(report);
  }
  std::printf("string storage model: %zu sequences, %zu operations, %zu divergences (seeds from %llu)\n",
              totals.sequences, totals.operations, totals.divergences, static_cast<unsigned long long>(seed0));
  std::string all;
  for (const auto& r : reports) all += r;
  // The summary prints whatever the outcome; the reports appear only when the test fails.
  EXPECT_EQ(totals.divergences, 0u) << all;
}

// Minimal sequences the random runs found, kept as fixed cases.
TEST(StringStorageModelTest, FoundSequencesStayFixed) {
  preferMemoryTemporaryFolder();
  ss::setLogThreshold(static_cast<ss::LogLevel>(5));
  // One set or merge with a single well-formed pair entry and a text key.
  auto set = [](const char* key, const char* value) {
    Op op;
    op.kind = Kind::kSet;
    op.entries.push_back(Entry{Entry::Shape::kPair, Arg{Arg::Type::kText, key}, value, false});
    return op;
  };
  auto merge = [](const char* key, const char* value) {
    Op op;
    op.kind = Kind::kMerge;
    op.entries.push_back(Entry{Entry::Shape::kPair, Arg{Arg::Type::kText, key}, value, false});
    return op;
  };
  Op reopen;
  reopen.kind = Kind::kReopen;
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // Each case ends with a reopen, so the merged value is also read back from disk, and runSequence
  // adds another reopen after it.
  const Case cases[] = {
      // seed 12: the update landed on the first of two members named "c"
      {"merge into an object naming a nested member twice",
       {set("K1", R"({"b":{"c":1,"c":5},"a":1})"), merge("K1", R"({"c":4})"), reopen}},
      {"merge over a member named twice", {set("K1", R"({"a":3,"a":2})"), merge("K1", R"({"a":7})"), reopen}},
      {"merge of what the last of two members holds", {set("K1", R"({"a":3,"a":2})"), merge("K1", R"({"a":2})"), reopen}},
      {"empty merge of an object naming a member twice", {set("K1", R"({"a":3,"a":2})"), merge("K1", "{}"), reopen}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = runSequence(c.ops);
    EXPECT_FALSE(why.has_value()) << *why;
  }
}

// The model's own checks catch a wrong answer, so a passing run means something.
TEST(StringStorageModelTest, TheModelNoticesWrongAnswers) {
  // The model is used on its own, with answers written by hand instead of a storage.
  Model model;
  Op set;
  set.kind = Kind::kSet;
  // A stored text naming "a" twice must read back exactly, because set never rewrites it.
  set.entries.push_back(Entry{Entry::Shape::kPair, Arg{Arg::Type::kText, "a"}, "{\"a\":3,\"a\":2}", false});
  Document ok;
  ok.Parse("[null]");
  ASSERT_EQ(model.check(set, ok), "");
  Op get;
  get.kind = Kind::kGet;
  get.keys.push_back(Arg{Arg::Type::kText, "a"});
  struct Case {
    const char* answer;
    const char* mentions;  // "" when the answer is right
  };
  // The model's verdict on each answer to `get`.
  auto expectVerdicts = [&model, &get](std::span<const Case> answers) {
    for (const Case& c : answers) {
      SCOPED_TRACE(c.answer);
      Document answer;
      answer.Parse(c.answer);
      const std::string why = model.check(get, answer);
      if (*c.mentions == '\0') {
        EXPECT_EQ(why, "");
      } else {
        EXPECT_NE(why.find(c.mentions), std::string::npos) << why;
      }
    }
  };
  // Only the exact text passes; null, the collapsed form and a non-null error list each fail with
  // the expected wording.
  const Case cases[] = {
      {R"([null,[["a","{\"a\":3,\"a\":2}"]]])", ""},
      {R"([null,[["a",null]]])", "expected"},
      {R"([null,[["a","{\"a\":2}"]]])", "expected"},
      {R"([[{"message":"x"}],[["a","{\"a\":3,\"a\":2}"]]])", "errors"},
  };
  expectVerdicts(cases);
  // After a merge the value is compared as JSON: any order, never a name twice.
  Op merge;
  merge.kind = Kind::kMerge;
  merge.entries.push_back(Entry{Entry::Shape::kPair, Arg{Arg::Type::kText, "a"}, "{\"b\":1}", false});
  // The merge changes the value, so the model now expects compact JSON equal to {"a":2,"b":1}, and
  // no original text is kept.
  ASSERT_EQ(model.check(merge, ok), "");
  // Member order and 1 against 1.0 are accepted; a name repeated or a value of the first "a" is
  // not.
  const Case merged[] = {
      {R"([null,[["a","{\"b\":1,\"a\":2}"]]])", ""},
      {R"([null,[["a","{\"a\":2,\"b\":1.0}"]]])", ""},
      {R"([null,[["a","{\"a\":3,\"a\":2,\"b\":1}"]]])", "twice"},
      {R"([null,[["a","{\"a\":3,\"b\":1}"]]])", "expected"},
  };
  expectVerdicts(merged);
}

}  // namespace
}  // namespace quorvi::model
