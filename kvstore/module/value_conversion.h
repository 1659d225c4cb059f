#pragma once
// How the bundle's script values become store keys and values, and back.
//
// Text crosses with its full length: a key or string holding U+0000 is stored
// whole, never cut at the first zero. Values carry no type tag in the store, so a
// write picks the encoding from the script value's kind:
//   Boolean                      one byte 0x01 / 0x00
//   number                       the 8-byte IEEE 754 pattern (NaN, infinities, -0 kept)
//   string                       length-wrapped UTF-8
//   typed array or DataView      length-wrapped bytes, only those the view covers
//
// Thread-safety: the functions taking a Runtime run on its thread only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kvstore/store_instance.h"
#include "platform/script/runtime.h"

namespace quorvi::kvstore::module {

// A value the bundle passed to `set`, in the form the store encodes.
using StoreValue = std::variant<bool, double, std::string, std::vector<std::uint8_t>>;

// The key argument as UTF-8, whole. Throws script::ScriptError(`errorMessage`)
// when `key` is not a string.
[[nodiscard]] std::string keyArgument(script::Runtime& runtime, const script::Value& key,
                                      const std::string& errorMessage);

// The value argument of `set`. Throws script::ScriptError with the messages the
// bundle sees:
//   "KV::set: 'value' argument is an object, but not of type Uint8Array!" for an
//   object that is neither a typed array nor a DataView (a bare ArrayBuffer too);
//   "Second argument ('value') has to be of type bool, number or string!" for
//   undefined, null, a symbol or a big integer.
[[nodiscard]] StoreValue valueArgument(script::Runtime& runtime, const script::Value& value);

// Writes `value` under `key` with the matching encoding; the store's status.
[[nodiscard]] Status writeValue(StoreInstance& store, std::string_view key, const StoreValue& value);

// The number of value bytes `value` is stored as (before any expire stamp).
[[nodiscard]] std::size_t encodedLength(const StoreValue& value);

// The longest key (in UTF-8 bytes) a record with `valueLength` value bytes can
// carry: the key-length varint, the key and the value-length varint together
// must fit the index's 16-bit header field.
[[nodiscard]] std::size_t maxKeyLength(std::size_t valueLength);

}  // namespace quorvi::kvstore::module
