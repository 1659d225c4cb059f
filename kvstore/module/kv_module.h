#pragma once
// KvModule: the native module "KV" through which the bundle opens key-value
// stores.
//
// Its one method, install(path?), is synchronous and returns a Boolean:
//   1. logs "Installing global.kvCreateNewInstance...";
//   2. returns false when the module has no bridge or is not called on the JS
//      thread (no script runtime at hand);
//   3. on the main thread, waiting for it: initialises the store subsystem with
//      log threshold 3, in the container of the app group named by Info.plist
//      "AppGroup" when there is one (stores then default to multi-process stores
//      in "<group container>/kv"), else with `path` as the default root (absent
//      or empty: "<Documents>/kv"). Only the first install initialises; later
//      ones only take the group root anew;
//   4./5. defines kvCreateNewInstance and kvArrayBufferPropNameIdCache in the
//      runtime (store_globals.h);
//   6. logs "Installed global.kvCreateNewInstance!" and returns true.
//
// Thread-safety: install() runs on the JS thread; it blocks that thread until
// the main thread has run the initialisation.

#include <optional>
#include <string>

#include "kvstore/store_registry.h"
#include "platform/uiruntime/module_registry.h"
#include "platform/uiruntime/native_module.h"

namespace quorvi::kvstore::module {

// The app group the application belongs to: Info.plist "AppGroup" of the main
// bundle when it is a non-empty string, else nullopt.
[[nodiscard]] std::optional<std::string> appGroupName();

class KvModule final : public uiruntime::NativeModule {
 public:
  // Uses the process's store registry.
  KvModule();
  // Uses `registry`, which must outlive the module.
  explicit KvModule(StoreRegistry& registry);

  void registerMethods(uiruntime::MethodTable& methods) override;

  // See the top of this file.
  bool install(std::optional<std::string> path);

 private:
  // Step 3, on the main thread.
  void initializeStores(const std::optional<std::string>& path);

  StoreRegistry& registry_;
};

// Adds KvModule to `registry` (module_registry.h).
void registerKvModules(uiruntime::ModuleRegistry& registry);

}  // namespace quorvi::kvstore::module
