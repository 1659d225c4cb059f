#pragma once
// Conversion between the runtime's values (what the bundle passes and receives)
// and the platform values the attribution SDK takes and gives.
//
// Bundle numbers are doubles; one that is an integer by uiruntime::integralNumber
// (finite, no fraction, within the 64-bit range) becomes an integer so that it
// reads the same on the SDK side; others, NaN and the infinities included, stay
// doubles. Bytes, which the bundle has no kind for, go to the bundle as an array
// of numbers.

#include "platform/uikit/value.h"
#include "platform/uiruntime/dynamic.h"

namespace quorvi::attribution {

[[nodiscard]] uikit::Value toValue(const uiruntime::Dynamic& dynamic);
[[nodiscard]] uikit::Dictionary toDictionary(const uiruntime::Dynamic::Object& object);
[[nodiscard]] uiruntime::Dynamic toDynamic(const uikit::Value& value);
[[nodiscard]] uiruntime::Dynamic::Object toObject(const uikit::Dictionary& dictionary);

}  // namespace quorvi::attribution
