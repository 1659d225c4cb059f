#pragma once
// Loosely typed values as the platform hands them around: property lists, parsed
// JSON, launch options, the attribution SDK's dictionaries and the option
// dictionaries the bundle passes to native modules.
//
// A number and a boolean are one kind (a "number"), as the platform's number
// objects are: a boolean reads as the number 1 or 0, and a number reads as a
// boolean that is true when it is not zero. Integers and reals are kept apart so
// that integral values survive a round trip unchanged.
//
// Values are plain data: copying one copies the whole tree. Not thread-safe for
// concurrent mutation; const access from many threads is fine.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvi::uikit {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
using Bytes = std::vector<std::uint8_t>;

// The null value is distinct from an absent entry: a dictionary may hold null.
struct Null {
  friend bool operator==(Null, Null) { return true; }
};

class Value {
 public:
  using Storage =
      std::variant<Null, bool, std::int64_t, double, std::string, Bytes, Array, Dictionary>;

  Value() = default;
  Value(Null) {}
  Value(bool b) : storage_(b) {}
  Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(double d) : storage_(d) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(Bytes b) : storage_(std::move(b)) {}
  Value(Array a) : storage_(std::move(a)) {}
  Value(Dictionary d) : storage_(std::move(d)) {}

  [[nodiscard]] bool isNull() const { return std::holds_alternative<Null>(storage_); }
  [[nodiscard]] bool isBool() const { return std::holds_alternative<bool>(storage_); }
  [[nodiscard]] bool isInteger() const { return std::holds_alternative<std::int64_t>(storage_); }
  [[nodiscard]] bool isReal() const { return std::holds_alternative<double>(storage_); }
  // True for booleans, integers and reals: the one "number" kind.
  [[nodiscard]] bool isNumber() const { return isBool() || isInteger() || isReal(); }
  [[nodiscard]] bool isString() const { return std::holds_alternative<std::string>(storage_); }
  [[nodiscard]] bool isBytes() const { return std::holds_alternative<Bytes>(storage_); }
  [[nodiscard]] bool isArray() const { return std::holds_alternative<Array>(storage_); }
  [[nodiscard]] bool isDictionary() const { return std::holds_alternative<Dictionary>(storage_); }

  // The number as a real; a boolean gives 1 or 0. Precondition: isNumber().
  [[nodiscard]] double numberValue() const;
  // The number as a boolean: true when not zero. Precondition: isNumber().
  [[nodiscard]] bool boolValue() const;

  // Typed access; precondition: the matching is...() holds.
  [[nodiscard]] const std::string& string() const { return std::get<std::string>(storage_); }
  [[nodiscard]] const Bytes& bytes() const { return std::get<Bytes>(storage_); }
  [[nodiscard]] const Array& array() const { return std::get<Array>(storage_); }
  [[nodiscard]] const Dictionary& dictionary() const { return std::get<Dictionary>(storage_); }
  [[nodiscard]] Dictionary& dictionary() { return std::get<Dictionary>(storage_); }
  [[nodiscard]] std::int64_t integer() const { return std::get<std::int64_t>(storage_); }

  [[nodiscard]] const Storage& storage() const { return storage_; }

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

// The entry for `key`, or nullptr when `dictionary` is null or has no such entry.
[[nodiscard]] const Value* find(const Dictionary* dictionary, std::string_view key);

// Compact JSON text of a value, for logs and test messages. Bytes are written as
// a string of lower-case hex digits prefixed "0x"; reals use the shortest form
// that reads back the same.
[[nodiscard]] std::string toJson(const Value& value);

// Parses JSON the way the platform's JSON reader does by default, under the
// host's JSON policy (util/json/parse.h): the top level must be an object or
// an array (a bare string, number, true, false or null is rejected), and any
// syntax error, nesting deeper than the policy's bound or escaped lone surrogate
// rejects the whole text; a name repeated in an object keeps its last value.
// Integers that fit 64 bits signed stay integers; other numbers become reals.
// Returns nullopt on any failure; never throws.
[[nodiscard]] std::optional<Value> parseJson(std::string_view text);

}  // namespace quorvi::uikit
