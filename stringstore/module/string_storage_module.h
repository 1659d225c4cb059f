#pragma once
// The StringStorage native module: the bundle's asynchronous text storage.
//
//   NativeModules.StringStorage.multiGet(keys, callback)      callback(errors, rows)
//   NativeModules.StringStorage.multiSet(pairs, callback)     callback(errors)
//   NativeModules.StringStorage.multiMerge(pairs, callback)   callback(errors)
//   NativeModules.StringStorage.multiRemove(keys, callback)   callback(errors)
//   NativeModules.StringStorage.clear(callback)               callback(error)
//   NativeModules.StringStorage.getAllKeys(callback)          callback(error, keys)
//
// Every operation of every instance runs on one serial queue per process, in the
// order the bundle issued them, and answers exactly once: the callback receives
// the elements of the operation's result array (string_storage.h) as arguments.
// docs/modules/string-storage.md is the bundle author's description.
//
// The storage lies in the process's container (uikit::Container::current()) below
// the main bundle's identifier; earlier layouts are migrated when an instance is
// created. Thread-safety: the operations run on the storage queue only.

#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"
#include "platform/uiruntime/module_registry.h"
#include "platform/uiruntime/native_module.h"
#include "stringstore/storage_locations.h"
#include "stringstore/string_storage.h"

namespace quorvi::stringstore {

// The locations of the application's storage: the current container's documents
// and application-support directories, the main bundle's "CFBundleIdentifier" and
// its Boolean "QRVStringStorageExcludeFromBackup". Nothing when no container is set.
[[nodiscard]] std::optional<StorageLocations> applicationStorageLocations();

// The process's storage queue, created on first use.
[[nodiscard]] std::shared_ptr<dispatch::Queue> storageQueue();

class URTStringStorage final : public uiruntime::NativeModule {
 public:
  // Runs the directory migration on the creating thread, before any operation.
  URTStringStorage();

  void registerMethods(uiruntime::MethodTable& methods) override;
  [[nodiscard]] std::shared_ptr<dispatch::Queue> methodQueue() override { return storageQueue(); }
  // A key or value holding a lone surrogate reaches the storage in a form that is
  // not UTF-8, so the storage refuses to write it (and finds nothing under it)
  // instead of storing U+FFFD: '\ud800' and '\ufffd' never name one entry. Keys
  // the storage hands back (rows, error objects) come back as the bundle gave them.
  [[nodiscard]] bool keepsLoneSurrogates() const override { return true; }
  // Forgets the in-memory manifest; the cache and the directory flag stay.
  void invalidate() override;

  void multiGet(uiruntime::Dynamic::Array keys, uiruntime::Callback callback);
  void multiSet(uiruntime::Dynamic::Array pairs, uiruntime::Callback callback);
  void multiMerge(uiruntime::Dynamic::Array pairs, uiruntime::Callback callback);
  void multiRemove(uiruntime::Dynamic::Array keys, uiruntime::Callback callback);
  void clear(uiruntime::Callback callback);
  void getAllKeys(uiruntime::Callback callback);

 private:
  // The shape of an operation's answer when it cannot run at all, the same as
  // its answer to a failed setup step: [[error], null] for multiGet, [[error]]
  // for multiSet, multiMerge and multiRemove, [error, null] for getAllKeys and
  // [error] for clear.
  enum class FailureShape { kErrorsAndRows, kErrors, kErrorAndKeys, kError };

  template <class Operation>
  void answer(const uiruntime::Callback& callback, FailureShape shape, Operation&& operation);

  // Absent when the process has no container to put the storage in.
  std::optional<StringStorage> storage_;
};

// Adds URTStringStorage to `registry` (module_registry.h).
void registerStringStorageModules(uiruntime::ModuleRegistry& registry);

}  // namespace quorvi::stringstore
