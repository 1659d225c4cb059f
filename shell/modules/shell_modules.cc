/*
 * Adds BuildEnv and URTLinking to the given registry; registerAppModules calls this before the
 * other groups.
 */
#include "shell/modules/shell_modules.h"

#include "shell/modules/build_env.h"
#include "shell/modules/linking.h"

namespace quorvi::shell {

void registerShellModules(uiruntime::ModuleRegistry& registry) {
  registry.add(QUORVI_MODULE_CLASS(BuildEnv, ""));
  registry.add(QUORVI_MODULE_CLASS(URTLinking, ""));
}

}  // namespace quorvi::shell
