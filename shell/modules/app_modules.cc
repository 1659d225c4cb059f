/*
 * Registers the bundle's full module set into one registry: shell modules first, then attribution,
 * key-value and string-storage modules.
 */
#include "attribution/modules/attribution_modules.h"
#include "kvstore/module/kv_module.h"
#include "shell/modules/shell_modules.h"
#include "stringstore/module/string_storage_module.h"

namespace quorvi::shell {

void registerAppModules(uiruntime::ModuleRegistry& registry) {
  registerShellModules(registry);
  attribution::registerAttributionModules(registry);
  kvstore::module::registerKvModules(registry);
  stringstore::registerStringStorageModules(registry);
}

}  // namespace quorvi::shell
