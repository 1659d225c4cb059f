/*
 * Provides the native module "KV" that installs the store globals in a script runtime. install()
 * finds the script runtime through the bridge, then blocks while the main thread runs
 * initializeStores, which picks the stores' root: the app group's container when Info.plist names
 * a group and that container resolves, else the given path or the registry's default. It then
 * defines the globals, handing them a query that reads the app group again at each store creation.
 */
#include "kvstore/module/kv_module.h"

#include <filesystem>
#include <string>
#include <variant>

#include "kvstore/kv_log.h"
#include "kvstore/module/store_globals.h"
#include "platform/dispatch/main_queue.h"
#include "util/log/report.h"
#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uiruntime/bridge.h"
#include "platform/uiruntime/module_registry.h"

namespace quorvi::kvstore::module {

namespace {

// The log threshold passed to both ways of initialising the registry.
constexpr int kModuleLogThreshold = 3;

// The process's container, or the default home's when the host set none.
std::optional<uikit::Container> container() {
  // A container the host already set wins; only without one is the default home opened.
  if (auto current = uikit::Container::current()) return current;
  auto opened = uikit::Container::open(uikit::Container::defaultHome());
  if (auto* found = std::get_if<uikit::Container>(&opened)) return *found;
  // On failure the variant holds an error text instead of a container; it is logged and no
  // container is returned.
  KV_LOG_ERROR("%s", std::get<std::string>(opened).c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> appGroupName() {
  const auto bundle = uikit::Bundle::main();
  // A missing bundle, a missing key, a non-string or an empty string all give nullopt.
  const uikit::Value* group = bundle ? bundle->objectForInfoDictionaryKey("AppGroup") : nullptr;
  if (group == nullptr || !group->isString() || group->string().empty()) return std::nullopt;
  return group->string();
}

KvModule::KvModule() : KvModule(StoreRegistry::process()) {}

KvModule::KvModule(StoreRegistry& registry) : registry_(registry) {}

void KvModule::registerMethods(uiruntime::MethodTable& methods) {
  methods.add("install", this, &KvModule::install);
}

bool KvModule::install(std::optional<std::string> path) {
  log::writeText(log::Level::kInfo, "Installing global.kvCreateNewInstance...");
  uiruntime::Bridge* bridge = this->bridge();
  script::Runtime* runtime = bridge != nullptr ? bridge->scriptRuntime() : nullptr;
  // Without a runtime nothing is initialised and no global is defined.
  if (runtime == nullptr) return false;
  // Capturing `path` by reference holds because the call waits for the main thread to finish.
  dispatch::runOnMainAndWait([&] { initializeStores(path); });
  defineStoreGlobals(*runtime, registry_, [] { return appGroupName().has_value(); });
  log::writeText(log::Level::kInfo, "Installed global.kvCreateNewInstance!");
  return true;
}

void KvModule::initializeStores(const std::optional<std::string>& path) {
  const std::optional<uikit::Container> home = container();
  // The documents directory is set only while the registry is not yet initialised, so later
  // installs leave it alone.
  if (home && !registry_.initialized()) {
    registry_.setDocumentsDirectory(home->documentsDirectory().string());
  }
  if (const std::optional<std::string> group = appGroupName()) {
    // With no container or no group container the code falls through to the default root, after
    // the error line below.
    if (const auto groupDirectory = home ? home->groupContainer(*group) : std::nullopt) {
      registry_.initializeWithGroup(groupDirectory->string(), kModuleLogThreshold);
      return;
    }
    KV_LOG_ERROR("no container for app group [%s]; stores stay in the default root", group->c_str());
  }
  // An empty directory would put the default root at the file system's root.
  std::optional<std::string> root = path;
  // An empty path becomes absent, so the registry uses its own default root.
  if (root && root->empty()) root.reset();
  registry_.initialize(root, kModuleLogThreshold);
}

void registerKvModules(uiruntime::ModuleRegistry& registry) {
  registry.add(QUORVI_MODULE_CLASS(KvModule, "KV"));
}

}  // namespace quorvi::kvstore::module
