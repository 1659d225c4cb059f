#pragma once
// Conversions between the UI runtime's Dynamic values and the JSON values the
// string storage core works on.
//
// Dynamic numbers are doubles; one that is an integer by uiruntime::integralNumber
// (finite, no fraction, within the 64-bit range) becomes a JSON integer, so that
// a key 5 is described as "5" in error messages. NaN and the infinities become
// null, as JSON.stringify writes them.
//
// Thread-safety: pure functions.

#include <rapidjson/document.h>

#include "platform/uiruntime/dynamic.h"

namespace quorvi::stringstore {

[[nodiscard]] rapidjson::Value toJsonValue(const uiruntime::Dynamic& value,
                                           rapidjson::Document::AllocatorType& allocator);

[[nodiscard]] uiruntime::Dynamic toDynamic(const rapidjson::Value& value);

}  // namespace quorvi::stringstore
