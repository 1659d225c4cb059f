/*
 * Converts between the UI runtime's Dynamic values and rapidjson values, recursing through arrays
 * and objects in both directions. toJsonValue copies every string and member name into the given
 * allocator, so its result does not refer to the Dynamic's storage. Numbers are the one lossy
 * part: toJsonValue stores integral numbers as int64 and non-finite ones as null, while toDynamic
 * turns every JSON number back into a double.
 */
#include "stringstore/module/dynamic_json.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace quorvi::stringstore {

using uiruntime::Dynamic;

rapidjson::Value toJsonValue(const Dynamic& value, rapidjson::Document::AllocatorType& allocator) {
  switch (value.type()) {
    case Dynamic::Type::kNull:
      return rapidjson::Value(rapidjson::kNullType);
    case Dynamic::Type::kBoolean:
      return rapidjson::Value(value.asBoolean());
    case Dynamic::Type::kNumber: {
      const double number = value.asNumber();
      // Whatever integralNumber accepts is stored as an int64, so the writer prints it without a
      // fraction, as JavaScript would.
      if (const std::optional<std::int64_t> integer = uiruntime::integralNumber(number)) {
        return rapidjson::Value(*integer);
      }
      // NaN and the infinities have no JSON form, so they become null.
      if (!std::isfinite(number)) return rapidjson::Value(rapidjson::kNullType);  // as JSON.stringify does
      return rapidjson::Value(number);
    }
    case Dynamic::Type::kString: {
      const std::string& text = value.asString();
      return rapidjson::Value(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    }
    case Dynamic::Type::kArray: {
      rapidjson::Value array(rapidjson::kArrayType);
      for (const Dynamic& element : value.asArray()) array.PushBack(toJsonValue(element, allocator), allocator);
      return array;
    }
    case Dynamic::Type::kObject: {
      rapidjson::Value object(rapidjson::kObjectType);
      for (const auto& [name, member] : value.asObject()) {
        object.AddMember(rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                         toJsonValue(member, allocator), allocator);
      }
      return object;
    }
  }
  // Reached only for a type value outside the enumerators above.
  return rapidjson::Value(rapidjson::kNullType);
}

Dynamic toDynamic(const rapidjson::Value& value) {
  switch (value.GetType()) {
    case rapidjson::kNullType:
      return Dynamic();
    case rapidjson::kFalseType:
      return Dynamic(false);
    case rapidjson::kTrueType:
      return Dynamic(true);
    case rapidjson::kNumberType:
      // Integers come back as doubles too, so an int64 beyond 2^53 loses precision on the round
      // trip.
      return Dynamic(value.GetDouble());
    case rapidjson::kStringType:
      return Dynamic(std::string(value.GetString(), value.GetStringLength()));
    case rapidjson::kArrayType: {
      Dynamic::Array array;
      array.reserve(value.Size());
      for (const auto& element : value.GetArray()) array.push_back(toDynamic(element));
      return Dynamic(std::move(array));
    }
    case rapidjson::kObjectType: {
      Dynamic::Object object;
      for (const auto& member : value.GetObject()) {
        object.set(std::string(member.name.GetString(), member.name.GetStringLength()), toDynamic(member.value));
      }
      return Dynamic(std::move(object));
    }
  }
  // Reached only for a type value outside rapidjson's seven types.
  return Dynamic();
}

}  // namespace quorvi::stringstore
