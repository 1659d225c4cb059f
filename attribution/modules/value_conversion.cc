/*
 * Converts values in both directions between the runtime's Dynamic and the platform's
 * uikit::Value, recursing through arrays and objects. toValue and toDictionary call each other for
 * nested objects, as do toDynamic and toObject. A round trip is not exact: integers reach the
 * bundle as doubles, bytes as number arrays, and integral doubles reach the SDK as integers.
 */
#include "attribution/modules/value_conversion.h"

#include <optional>

namespace quorvi::attribution {

using uiruntime::Dynamic;

uikit::Value toValue(const Dynamic& dynamic) {
  switch (dynamic.type()) {
    case Dynamic::Type::kNull:
      return uikit::Value();
    case Dynamic::Type::kBoolean:
      return uikit::Value(dynamic.asBoolean());
    case Dynamic::Type::kNumber: {
      const double number = dynamic.asNumber();
      // For example, 3.0 becomes the integer 3 while 3.5 stays a double.
      if (const std::optional<std::int64_t> integer = uiruntime::integralNumber(number)) {
        return uikit::Value(*integer);
      }
      return uikit::Value(number);
    }
    case Dynamic::Type::kString:
      return uikit::Value(dynamic.asString());
    case Dynamic::Type::kArray: {
      uikit::Array array;
      array.reserve(dynamic.asArray().size());
      for (const Dynamic& item : dynamic.asArray()) array.push_back(toValue(item));
      return uikit::Value(std::move(array));
    }
    case Dynamic::Type::kObject:
      return uikit::Value(toDictionary(dynamic.asObject()));
  }
  // Reached only for a type outside the listed cases, which then yields null.
  return uikit::Value();
}

uikit::Dictionary toDictionary(const Dynamic::Object& object) {
  uikit::Dictionary dictionary;
  // insert_or_assign keeps the last value when a key repeats.
  for (const auto& [key, item] : object) dictionary.insert_or_assign(key, toValue(item));
  return dictionary;
}

Dynamic toDynamic(const uikit::Value& value) {
  return std::visit(
      [](const auto& v) -> Dynamic {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, uikit::Null>) {
          return Dynamic();
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double> ||
                             std::is_same_v<T, std::string>) {
          return Dynamic(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // Bundle numbers are doubles, so integers beyond 2^53 lose precision on the way.
          return Dynamic(static_cast<double>(v));
        } else if constexpr (std::is_same_v<T, uikit::Bytes>) {
          Dynamic::Array array;
          // Each byte becomes a number from 0 to 255; bytes 0x0A, 0xFF give [10, 255].
          for (std::uint8_t byte : v) array.emplace_back(static_cast<int>(byte));
          return Dynamic(std::move(array));
        } else if constexpr (std::is_same_v<T, uikit::Array>) {
          Dynamic::Array array;
          for (const uikit::Value& item : v) array.push_back(toDynamic(item));
          return Dynamic(std::move(array));
        } else {
          // Any other alternative is treated as a dictionary and converted through toObject.
          return Dynamic(toObject(v));
        }
      },
      value.storage());
}

Dynamic::Object toObject(const uikit::Dictionary& dictionary) {
  Dynamic::Object object;
  for (const auto& [key, item] : dictionary) object.set(key, toDynamic(item));
  return object;
}

}  // namespace quorvi::attribution
