#include "stringstore/module/string_storage_module.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/digest/md5.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uiruntime/module_registry.h"
#include "stringstore/error_object.h"
#include "stringstore/module/dynamic_json.h"
#include "stringstore/storage_format.h"

namespace quorvi::stringstore {

using uiruntime::Callback;
using uiruntime::Dynamic;

std::optional<StorageLocations> applicationStorageLocations() {
  const std::optional<uikit::Container> container = uikit::Container::current();
  if (!container) return std::nullopt;
  StorageLocations locations;
  locations.documentsDirectory = container->documentsDirectory();
  locations.applicationSupportDirectory = container->applicationSupportDirectory();
  const auto bundle = uikit::Bundle::main();
  if (const uikit::Value* identifier = bundle->objectForInfoDictionaryKey("CFBundleIdentifier");
      identifier != nullptr && identifier->isString()) {
    locations.bundleIdentifier = identifier->string();
  }
  if (const uikit::Value* exclude = bundle->objectForInfoDictionaryKey(kExcludeFromBackupPlistKey);
      exclude != nullptr && exclude->isNumber()) {
    locations.excludeFromBackupSetting = exclude->boolValue();
  }
  return locations;
}

std::shared_ptr<dispatch::Queue> storageQueue() {
  static const std::shared_ptr<dispatch::Queue> queue = [] {
    // The digest library keeps per-thread state that it frees when a thread ends,
    // unless its own clean-up at process exit has already run. Initialising it
    // before the queue exists orders that clean-up after the queue's destructor,
    // which ends the queue's thread, so the thread's state is freed.
    (void)digest::md5Hex("");
    return dispatch::SerialQueue::create("quorvi.StringStorage");
  }();
  return queue;
}

URTStringStorage::URTStringStorage() {
  if (const std::optional<StorageLocations> locations = applicationStorageLocations()) {
    storage_.emplace(StringStorage::forApplication(*locations));
  }
}

void URTStringStorage::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("multiGet", this, &URTStringStorage::multiGet);
  methods.add("multiSet", this, &URTStringStorage::multiSet);
  methods.add("multiMerge", this, &URTStringStorage::multiMerge);
  methods.add("multiRemove", this, &URTStringStorage::multiRemove);
  methods.add("clear", this, &URTStringStorage::clear);
  methods.add("getAllKeys", this, &URTStringStorage::getAllKeys);
}

void URTStringStorage::invalidate() {
  if (storage_) storage_->invalidate();
}

// Runs one operation and answers with the elements of its result. An operation
// that cannot run (no container, an unexpected exception) still answers once,
// with an error object where its setup error would be, so that the bundle finds
// it where it looks for failures.
template <class Operation>
void URTStringStorage::answer(const Callback& callback, FailureShape shape, Operation&& operation) {
  Dynamic::Array arguments;
  try {
    if (!storage_) {
      throw std::runtime_error(std::string(kCreateDirectoryMessage) + "no application container");
    }
    if constexpr (std::is_same_v<std::invoke_result_t<Operation, StringStorage&>, Dynamic::Array>) {
      arguments = operation(*storage_);
    } else {
      const rapidjson::Document result = operation(*storage_);
      for (const auto& element : result.GetArray()) arguments.push_back(toDynamic(element));
    }
  } catch (const std::exception& e) {
    Dynamic error = Dynamic::Object{{"message", std::string(e.what())}};
    const bool wrapped = shape == FailureShape::kErrorsAndRows || shape == FailureShape::kErrors;
    arguments = {wrapped ? Dynamic(Dynamic::Array{std::move(error)}) : std::move(error)};
    if (shape == FailureShape::kErrorsAndRows || shape == FailureShape::kErrorAndKeys) {
      arguments.emplace_back();  // no rows, no keys
    }
  }
  callback(std::move(arguments));
}

namespace {

rapidjson::Document jsonArray(const Dynamic::Array& values) {
  rapidjson::Document document(rapidjson::kArrayType);
  for (const Dynamic& value : values) document.PushBack(toJsonValue(value, document.GetAllocator()), document.GetAllocator());
  return document;
}

// [first, second], moved in (a braced list would copy them).
Dynamic::Array twoElements(Dynamic first, Dynamic second) {
  Dynamic::Array array;
  array.reserve(2);
  array.push_back(std::move(first));
  array.push_back(std::move(second));
  return array;
}

// errors as the answer carries them: null when there are none.
Dynamic errorsDynamic(const std::vector<ErrorObject>& errors) {
  if (errors.empty()) return Dynamic();
  Dynamic::Array array;
  array.reserve(errors.size());
  for (const ErrorObject& error : errors) array.push_back(toDynamic(error.value()));
  return Dynamic(std::move(array));
}

}  // namespace

// The bundle's most frequent call, answered without JSON in between: the text
// keys go to the storage as they are and each value found is moved into its
// row, so a value is copied once on its way out instead of three times.
void URTStringStorage::multiGet(Dynamic::Array keys, Callback callback) {
  answer(callback, FailureShape::kErrorsAndRows, [&](StringStorage& storage) {
    std::vector<std::string_view> texts;
    texts.reserve(keys.size());
    for (const Dynamic& key : keys) {
      if (key.isString()) texts.emplace_back(key.asString());
    }
    MultiGetValues found = storage.multiGetValues(texts);
    if (found.setupError) {
      return twoElements(Dynamic(Dynamic::Array{toDynamic(found.setupError->value())}), Dynamic());
    }
    // A key that is not a text is looked up by nobody and answered with null; it
    // comes back as JSON carries it (NaN as null), as in every other answer.
    rapidjson::MemoryPoolAllocator<> scratch(256);
    Dynamic::Array rows;
    rows.reserve(keys.size());
    std::size_t next = 0;
    for (Dynamic& key : keys) {
      Dynamic value;
      if (key.isString()) {
        if (std::optional<std::string>& text = found.values[next++]) value = Dynamic(std::move(*text));
      } else {
        key = toDynamic(toJsonValue(key, scratch));
      }
      rows.emplace_back(twoElements(std::move(key), std::move(value)));
    }
    return twoElements(errorsDynamic(found.errors), Dynamic(std::move(rows)));
  });
}

void URTStringStorage::multiSet(Dynamic::Array pairs, Callback callback) {
  answer(callback, FailureShape::kErrors,
         [&](StringStorage& storage) { return storage.multiSet(jsonArray(pairs)); });
}

void URTStringStorage::multiMerge(Dynamic::Array pairs, Callback callback) {
  answer(callback, FailureShape::kErrors,
         [&](StringStorage& storage) { return storage.multiMerge(jsonArray(pairs)); });
}

void URTStringStorage::multiRemove(Dynamic::Array keys, Callback callback) {
  answer(callback, FailureShape::kErrors,
         [&](StringStorage& storage) { return storage.multiRemove(jsonArray(keys)); });
}

void URTStringStorage::clear(Callback callback) {
  answer(callback, FailureShape::kError, [](StringStorage& storage) { return storage.clear(); });
}

void URTStringStorage::getAllKeys(Callback callback) {
  answer(callback, FailureShape::kErrorAndKeys,
         [](StringStorage& storage) { return storage.getAllKeys(); });
}

void registerStringStorageModules(uiruntime::ModuleRegistry& registry) {
  registry.add(QUORVI_MODULE_CLASS(URTStringStorage, "StringStorage"));
}

}  // namespace quorvi::stringstore
