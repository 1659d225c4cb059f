#pragma once
// A loosely typed value that can cross threads: what native modules receive from
// the bundle and send back to it.
//
// Script values are converted to Dynamic on the JS thread before a module method
// runs (undefined becomes null; objects keep their own enumerable properties in
// order; arrays keep their elements), and Dynamic values are converted back on the
// JS thread when a callback, promise or event delivers them.
//
// Thread-safety: a plain value type; distinct objects may be used from any thread.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvi::uiruntime {

class Dynamic {
 public:
  using Array = std::vector<Dynamic>;

  // String-keyed members in insertion order (the order a script object lists them).
  class Object {
   public:
    using Entry = std::pair<std::string, Dynamic>;
    Object() = default;
    Object(std::initializer_list<Entry> entries);
    // The entries in order, as if each were set() in turn: an entry whose key came
    // earlier replaces that member's value in place. Takes time linear in the number
    // of entries, so it is the way to build a large object.
    explicit Object(std::vector<Entry> entries);

    // The member `key`, or nullptr.
    [[nodiscard]] const Dynamic* find(std::string_view key) const;
    [[nodiscard]] Dynamic* find(std::string_view key);
    // Sets `key`, replacing an existing member in place.
    void set(std::string key, Dynamic value);
    // Removes `key`; returns whether it was there.
    bool erase(std::string_view key);

    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }

    // Equal when both hold the same keys with equal values, in any order.
    friend bool operator==(const Object& a, const Object& b);

   private:
    std::vector<Entry> entries_;
  };

  enum class Type { kNull, kBoolean, kNumber, kString, kArray, kObject };

  Dynamic() = default;  // null
  Dynamic(std::nullptr_t) {}
  Dynamic(bool b) : value_(b) {}
  Dynamic(double d) : value_(d) {}
  Dynamic(int i) : value_(static_cast<double>(i)) {}
  Dynamic(std::int64_t i) : value_(static_cast<double>(i)) {}
  Dynamic(std::string s) : value_(std::move(s)) {}
  Dynamic(std::string_view s) : value_(std::string(s)) {}
  Dynamic(const char* s) : value_(std::string(s)) {}
  Dynamic(Array a) : value_(std::move(a)) {}
  Dynamic(Object o) : value_(std::move(o)) {}

  [[nodiscard]] Type type() const { return static_cast<Type>(value_.index()); }
  [[nodiscard]] bool isNull() const { return type() == Type::kNull; }
  [[nodiscard]] bool isBoolean() const { return type() == Type::kBoolean; }
  [[nodiscard]] bool isNumber() const { return type() == Type::kNumber; }
  [[nodiscard]] bool isString() const { return type() == Type::kString; }
  [[nodiscard]] bool isArray() const { return type() == Type::kArray; }
  [[nodiscard]] bool isObject() const { return type() == Type::kObject; }

  // Accessors; each throws std::bad_variant_access when the type differs.
  [[nodiscard]] bool asBoolean() const { return std::get<bool>(value_); }
  [[nodiscard]] double asNumber() const { return std::get<double>(value_); }
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(value_); }
  [[nodiscard]] const Array& asArray() const { return std::get<Array>(value_); }
  [[nodiscard]] Array& asArray() { return std::get<Array>(value_); }
  [[nodiscard]] const Object& asObject() const { return std::get<Object>(value_); }
  [[nodiscard]] Object& asObject() { return std::get<Object>(value_); }

  // Member `key` of an object; nullptr when this is no object or has no such member.
  [[nodiscard]] const Dynamic* get(std::string_view key) const;

  // Compact JSON text, for logs and tests. Numbers that are integers print without a
  // fraction; NaN and the infinities print as null, as JSON.stringify does.
  [[nodiscard]] std::string toJson() const;

  friend bool operator==(const Dynamic& a, const Dynamic& b) { return a.value_ == b.value_; }

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> value_;
};

// The one rule by which a bundle number becomes an integer on the native side
// (bundle numbers are doubles). `number` is an integer when it is finite, has
// no fraction and lies in [-2^63, 2^63): every such double converts to int64
// exactly, and the integer prints the way the bundle prints the number. Any
// other number (a fraction, beyond the 64-bit range, NaN, an infinity) stays a
// double; -0 becomes 0. Every converter from Dynamic to a native value (the
// attribution SDK's values, the string storage's JSON) applies it.
[[nodiscard]] std::optional<std::int64_t> integralNumber(double number);

// The name of `type` ("null", "boolean", "number", "string", "array", "object").
[[nodiscard]] const char* typeName(Dynamic::Type type);

}  // namespace quorvi::uiruntime
