#pragma once
// BuildEnv: the environment table as the bundle sees it, the three entries as the
// module's constants (NativeModules.BuildEnv.MODE, ...). No methods. Set up on the
// main thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/uiruntime/native_module.h"
#include "shell/environment.h"

namespace quorvi::shell {

class BuildEnv final : public uiruntime::NativeModule {
 public:
  [[nodiscard]] bool requiresMainQueueSetup() const override { return true; }
  uiruntime::Dynamic::Object constantsToExport() override;

  // The class-level table and lookup; not offered to the bundle.
  [[nodiscard]] static EnvironmentTable table() { return environmentTable(); }
  [[nodiscard]] static std::optional<std::string> lookup(std::string_view key) {
    return environmentValue(key);
  }
};

}  // namespace quorvi::shell
