/*
 * Turns the arguments of a script call into a store key and a StoreValue, writes that value
 * through the store's matching typed setter, and measures the result. keyArgument and
 * valueArgument throw ScriptError on a bad argument, so callers check both before writing.
 * writeValue and encodedLength both dispatch on the variant's alternative. encodedLength and
 * maxKeyLength use the same RecordValue length rule and varint sizes as the record encoder, so a
 * key checked against maxKeyLength fits the header the encoder later writes.
 */
#include "kvstore/module/value_conversion.h"

#include <algorithm>
#include <span>

#include "kvstore/index_entry.h"
#include "kvstore/record_codec.h"
#include "kvstore/varint.h"

namespace quorvi::kvstore::module {

using script::Kind;
using script::ScriptError;

std::string keyArgument(script::Runtime& runtime, const script::Value& key,
                        const std::string& errorMessage) {
  if (!key.isString()) throw ScriptError(errorMessage);
  return runtime.toUtf8(key);
}

StoreValue valueArgument(script::Runtime& runtime, const script::Value& value) {
  // The switch names every Kind; the kinds that are not accepted break out to the single throw
  // after it, and an object is accepted only when it is an array buffer view.
  switch (value.kind()) {
    case Kind::kBoolean:
      return value.asBoolean();
    case Kind::kNumber:
      return value.asNumber();
    case Kind::kString:
      return runtime.toUtf8(value);
    case Kind::kObject:
      if (!runtime.isArrayBufferView(value)) {
        throw ScriptError("KV::set: 'value' argument is an object, but not of type Uint8Array!");
      }
      // Only the bytes the view covers, not the rest of its buffer.
      return runtime.copyBytes(value);
    case Kind::kUndefined:
    case Kind::kNull:
    case Kind::kSymbol:
    case Kind::kBigInt:
      break;
  }
  throw ScriptError("Second argument ('value') has to be of type bool, number or string!");
}

Status writeValue(StoreInstance& store, std::string_view key, const StoreValue& value) {
  struct Writer {
    StoreInstance& store;
    std::string_view key;
    Status operator()(bool b) const { return store.setBoolean(key, b); }
    Status operator()(double d) const { return store.setNumber(key, d); }
    Status operator()(const std::string& text) const { return store.setString(key, text); }
    Status operator()(const std::vector<std::uint8_t>& bytes) const {
      return store.setBuffer(key, std::span<const std::uint8_t>(bytes));
    }
  };
  // std::visit calls the Writer overload for the alternative the variant holds, so a string always
  // goes to setString and bytes to setBuffer.
  return std::visit(Writer{store, key}, value);
}

std::size_t encodedLength(const StoreValue& value) {
  struct Length {
    std::size_t operator()(bool) const { return 1; }
    std::size_t operator()(double) const { return 8; }
    std::size_t operator()(const std::string& text) const {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      // Wrapped adds the payload's varint length: a 200-byte string has a 2-byte varint, so 202
      // value bytes; no stamp is set here.
      return RecordValue{bytes, true}.length();
    }
    std::size_t operator()(const std::vector<std::uint8_t>& bytes) const {
      return RecordValue{std::span<const std::uint8_t>(bytes), true}.length();
    }
  };
  return std::visit(Length{}, value);
}

std::size_t maxKeyLength(std::size_t valueLength) {
  // Clamped to 32 bits as RecordValue::clamp does, so the varint size matches what the encoder
  // writes.
  const auto clamped = static_cast<std::uint32_t>(std::min<std::size_t>(valueLength, 0xffffffffu));
  // What remains after the value-length varint must hold the key-length varint and the key itself.
  const std::size_t budget = kMaxHeaderLength - varint32Size(clamped);
  // Every key near the limit takes a 3-byte length varint (16384 <= length < 2^21).
  return budget - varint32Size(static_cast<std::uint32_t>(budget - 3));
}

}  // namespace quorvi::kvstore::module
