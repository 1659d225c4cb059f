/*
 * Exposes one open store to scripts as a host object. get() looks a property name up in
 * kStoreFunctions and returns a new script function that calls the handler at the same index of
 * kHandlers, so both tables must keep the same order. Each function holds its own shared_ptr to
 * the store. Reads return undefined for a missing key; writes answer with a boolean through
 * reported(), and a key too long for the index is raised as a script error.
 */
#include "kvstore/module/store_object.h"

#include <optional>
#include <span>
#include <utility>

#include "kvstore/kv_log.h"
#include "kvstore/module/value_conversion.h"

namespace quorvi::kvstore::module {

namespace {

using script::Arguments;
using script::Runtime;
using script::ScriptError;
using script::Value;

// Only set uses this text; every other handler passes kKeyError.
const std::string kSetKeyError = "KV::set: First argument ('key') has to be of type string!";
const std::string kKeyError = "First argument ('key') has to be of type string!";
const std::string kRecryptError =
    "First argument ('encryptionKey') has to be of type string (or undefined)!";

using Handler = Value (*)(Runtime&, const Arguments&, StoreInstance&);

// A key the index cannot hold would otherwise be dropped with only a log line.
[[noreturn]] void throwKeyTooLong(std::size_t keyLength, std::size_t limit) {
  // For a 300-byte key and a limit of 255 the message reads "(300 UTF-8 bytes, at most 255)".
  throw ScriptError("KV::set: the key is too long to be stored (" + std::to_string(keyLength) +
                    " UTF-8 bytes, at most " + std::to_string(limit) + ")!");
}

// The answer of a write to the bundle: true when the change is stored, false
// when not, with the reason logged at error level. Nothing throws: a bundle
// that ignores the answer goes on as before.
Value reported(const char* operation, const Status& status) {
  // Only a failure is logged; a success answers true silently.
  if (!status.ok()) KV_LOG_ERROR("KV.%s failed: %s", operation, status.message().c_str());
  return Value::boolean(status.ok());
}

Value set(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  const std::string key = keyArgument(runtime, args[0], kSetKeyError);
  const StoreValue value = valueArgument(runtime, args[1]);
  const std::size_t valueLength = encodedLength(value);
  // The limit depends on the encoded value's length, so one key can fit beside a short value and
  // not beside a long one; the check runs before anything is written.
  if (key.size() > maxKeyLength(valueLength)) throwKeyTooLong(key.size(), maxKeyLength(valueLength));
  const Status written = writeValue(store, key, value);
  // A failed write is checked again with the 4-byte stamp counted: if maxKeyLength(valueLength) is
  // K and maxKeyLength(valueLength + 4) is K - 1, a key of exactly K bytes passes the first check,
  // fails here and throws; otherwise the failure answers false.
  if (!written.ok()) {
    // A store with key expiry adds a 4-byte stamp to the value, which can cost
    // the key one more byte.
    const std::size_t stamped = maxKeyLength(valueLength + 4);
    if (key.size() > stamped) throwKeyTooLong(key.size(), stamped);
  }
  return reported("set", written);
}

Value getBoolean(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  const std::optional<bool> value = store.getBoolean(keyArgument(runtime, args[0], kKeyError));
  // A missing key or a value that is not a boolean gives undefined rather than false.
  return value ? Value::boolean(*value) : Value::undefined();
}

Value getBuffer(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  const auto bytes = store.getBuffer(keyArgument(runtime, args[0], kKeyError));
  // Absent bytes give undefined, not an empty array.
  if (!bytes) return Value::undefined();
  return runtime.makeUint8Array(std::span<const std::uint8_t>(*bytes));
}

Value getString(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  const std::optional<std::string> text = store.getString(keyArgument(runtime, args[0], kKeyError));
  return text ? runtime.makeString(*text) : Value::undefined();
}

Value getNumber(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  const std::optional<double> number = store.getNumber(keyArgument(runtime, args[0], kKeyError));
  return number ? Value::number(*number) : Value::undefined();
}

Value contains(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  return Value::boolean(store.contains(keyArgument(runtime, args[0], kKeyError)));
}

Value remove(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  return reported("delete", store.remove(keyArgument(runtime, args[0], kKeyError)));
}

Value getAllKeys(Runtime& runtime, const Arguments&, StoreInstance& store) {
  std::vector<Value> keys;
  // Keys come out in the order allKeys() returns them.
  for (const std::string& key : store.allKeys()) keys.push_back(runtime.makeString(key));
  return runtime.makeArray(keys);
}

Value clearAll(Runtime&, const Arguments&, StoreInstance& store) { return reported("clearAll", store.clearAll()); }

Value recrypt(Runtime& runtime, const Arguments& args, StoreInstance& store) {
  const Value& key = args[0];
  std::string newKey;  // the empty string means no key
  // A string sets that key; undefined removes the key; any other type throws before the store is
  // touched.
  if (key.isString()) {
    newKey = runtime.toUtf8(key);
  } else if (!key.isUndefined()) {
    throw ScriptError(kRecryptError);
  }
  // A failed change keeps the old key and content.
  return reported("recrypt", store.recrypt(newKey.empty() ? std::nullopt : std::optional<std::string_view>(newKey)));
}

// Indexed like kStoreFunctions.
constexpr std::array<Handler, kStoreFunctions.size()> kHandlers{
    set, getBoolean, getBuffer, getString, getNumber, contains, remove, getAllKeys, clearAll, recrypt};

}  // namespace

StoreObject::StoreObject(std::shared_ptr<StoreInstance> store) : store_(std::move(store)) {}

script::Value StoreObject::get(script::Runtime& runtime, std::string_view name) {
  for (std::size_t i = 0; i < kStoreFunctions.size(); ++i) {
    if (kStoreFunctions[i].name != name) continue;
    // The handler is taken by the same index as the name, which is why kHandlers must follow
    // kStoreFunctions.
    const Handler handler = kHandlers[i];
    // The function captures its own copy of the pointer, so the store stays alive while the script
    // keeps the function, even after this object is gone.
    std::shared_ptr<StoreInstance> store = store_;
    return runtime.makeFunction(
        "KV." + std::string(name), kStoreFunctions[i].parameterCount,
        [handler, store](Runtime& rt, const Arguments& args) { return handler(rt, args, *store); });
  }
  // A name not in kStoreFunctions reads as undefined.
  return Value::undefined();
}

std::vector<std::string> StoreObject::propertyNames(script::Runtime&) {
  std::vector<std::string> names;
  names.reserve(kStoreFunctions.size());
  // Names are listed in kStoreFunctions order, the same names get() answers.
  for (const StoreFunction& function : kStoreFunctions) names.emplace_back(function.name);
  return names;
}

}  // namespace quorvi::kvstore::module
