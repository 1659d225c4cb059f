#pragma once
// A script value held by native code.
//
// A Value is either a primitive kept inline (undefined, null, Boolean, number) or a
// reference to an engine-managed thing (string, symbol, big integer, object) kept
// alive by a persistent root for as long as the Value exists. Copying a Value adds
// a root; moving transfers it.
//
// Thread-safety: a Value that refers to an engine-managed thing belongs to the
// thread of its Runtime. It may be created, copied and destroyed only there, and
// must be destroyed before the Runtime is (the Runtime aborts the process otherwise,
// naming how many values were still held). Primitive Values may be used anywhere.
// Native code running on another thread posts work to the script thread instead of
// touching Values (see ScriptThread).

#include <cstdint>
#include <memory>

namespace quorvi::script {

namespace detail {
struct Root;
struct ValueAccess;
}  // namespace detail

enum class Kind { kUndefined, kNull, kBoolean, kNumber, kString, kSymbol, kBigInt, kObject };

class Value {
 public:
  // undefined
  Value() noexcept;
  ~Value();
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;

  [[nodiscard]] static Value undefined() noexcept { return Value(); }
  [[nodiscard]] static Value null() noexcept;
  [[nodiscard]] static Value boolean(bool b) noexcept;
  // Any double, NaN, the infinities and -0 included.
  [[nodiscard]] static Value number(double d) noexcept;

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool isUndefined() const noexcept { return kind_ == Kind::kUndefined; }
  [[nodiscard]] bool isNull() const noexcept { return kind_ == Kind::kNull; }
  [[nodiscard]] bool isNullOrUndefined() const noexcept { return isNull() || isUndefined(); }
  [[nodiscard]] bool isBoolean() const noexcept { return kind_ == Kind::kBoolean; }
  [[nodiscard]] bool isNumber() const noexcept { return kind_ == Kind::kNumber; }
  [[nodiscard]] bool isString() const noexcept { return kind_ == Kind::kString; }
  [[nodiscard]] bool isSymbol() const noexcept { return kind_ == Kind::kSymbol; }
  [[nodiscard]] bool isBigInt() const noexcept { return kind_ == Kind::kBigInt; }
  [[nodiscard]] bool isObject() const noexcept { return kind_ == Kind::kObject; }

  // Precondition: isBoolean().
  [[nodiscard]] bool asBoolean() const;
  // Precondition: isNumber(). Integers stored compactly by the engine come back as
  // the same double.
  [[nodiscard]] double asNumber() const;

 private:
  friend struct detail::ValueAccess;

  Kind kind_ = Kind::kUndefined;
  // The engine's bit pattern of a primitive; unused for engine-managed things.
  std::uint64_t bits_ = 0;
  // The persistent root of an engine-managed thing; null for primitives.
  std::unique_ptr<detail::Root> root_;
};

// Returns a human-readable name of `kind` ("undefined", "string", ...).
[[nodiscard]] const char* kindName(Kind kind);

}  // namespace quorvi::script
