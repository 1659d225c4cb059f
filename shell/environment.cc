/*
 * Builds the three-entry table from generated constants and looks keys up in a freshly built copy
 * on every call.
 */
#include "shell/environment.h"

#include "shell/environment_values.h"

namespace quorvi::shell {

EnvironmentTable environmentTable() {
  return EnvironmentTable{
      {std::string(kModeKey), generated::kMode},
      {std::string(kAppTokenKey), generated::kAppToken},
      {std::string(kAppNameKey), generated::kAppName},
  };
}

std::optional<std::string> environmentValue(std::string_view key) {
  const EnvironmentTable table = environmentTable();
  // The std::less<> comparator lets find take the string_view without building a std::string.
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvi::shell
