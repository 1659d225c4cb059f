/*
 * Exports the environment table as module constants, one Dynamic text per key.
 */
#include "shell/modules/build_env.h"

namespace quorvi::shell {

uiruntime::Dynamic::Object BuildEnv::constantsToExport() {
  uiruntime::Dynamic::Object constants;
  for (const auto& [key, value] : table()) constants.set(key, uiruntime::Dynamic(value));
  return constants;
}

}  // namespace quorvi::shell
