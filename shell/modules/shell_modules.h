#pragma once
// The registration of the shell's own modules (BuildEnv, Linking) and of every
// module the application's bundle sees.

#include "platform/uiruntime/module_registry.h"

namespace quorvi::shell {

// Adds BuildEnv and Linking to `registry`.
void registerShellModules(uiruntime::ModuleRegistry& registry);

// Adds every module the application's bundle sees (docs/bundle-api.md): the
// shell's, the attribution modules, KV and StringStorage. The host and quorvi-js
// call it from `main` with ModuleRegistry::global() before any runtime starts.
void registerAppModules(uiruntime::ModuleRegistry& registry);

}  // namespace quorvi::shell
