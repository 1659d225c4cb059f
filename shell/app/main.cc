// quorvi: the application's process entry. On the desktop the host prepares the
// process from the command line first (shell/app/desktop_host.h), as the phone's
// system would; then `main` proper: UIApplicationMain with AppDelegate. Every
// module the bundle sees is registered first.

#include <optional>
#include <string>

#include "platform/uikit/application.h"
#include "platform/uiruntime/module_registry.h"
#include "shell/app/app_delegate.h"
#include "shell/app/desktop_host.h"
#include "shell/modules/shell_modules.h"
#include "tools/checked_output.h"

int main(int argc, char** argv) {
  // Every write to standard output is checked, up to its close: output that was
  // lost makes the exit status 1, with the reason on standard error.
  quorvi::tools::StandardOutputCheck output;
  quorvi::shell::registerAppModules(quorvi::uiruntime::ModuleRegistry::global());
  if (std::optional<int> status = quorvi::shell::prepareDesktopHost(argc, argv, QUORVI_DEFAULT_RESOURCES)) {
    return output.finish("quorvi", *status);
  }
  const std::string delegateClassName = quorvi::shell::AppDelegate::className();
  return output.finish("quorvi", quorvi::uikit::UIApplicationMain(argc, argv, std::nullopt, delegateClassName));
}
