#include "kvstore/module/store_globals.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kvstore/module/store_object.h"
#include "util/log/report.h"

namespace quorvi::kvstore::module {

namespace {

using script::Arguments;
using script::Runtime;
using script::ScriptError;
using script::Value;

// The runtime's property name cache stand-in. Names are converted on each call
// by the script binding, so there is nothing to drop when the runtime goes; the
// object is kept because bundles may look for it.
class PropertyNameCache final : public script::HostObject {
 public:
  Value get(Runtime&, std::string_view) override { return Value::null(); }
};

// An option of the configuration object: a non-empty string, else absent.
std::optional<std::string> option(Runtime& runtime, const Value& config, std::string_view name) {
  const Value value = runtime.getProperty(config, name);
  if (!value.isString()) return std::nullopt;
  std::string text = runtime.toUtf8(value);
  if (text.empty()) return std::nullopt;
  return text;
}

Value createInstance(Runtime& runtime, const Arguments& args, StoreRegistry& registry,
                     const AppGroupQuery& inAppGroup) {
  if (args.size() != 1) throw ScriptError("KV.createNewInstance(..) expects one argument (object)!");
  const Value& config = args[0];
  OpenOptions options;
  options.identifier = option(runtime, config, "id").value_or(std::string());
  std::optional<std::string> path = option(runtime, config, "path");
  options.encryptionKey = option(runtime, config, "encryptionKey");
  if (inAppGroup && inAppGroup()) {
    if (path) log::writeText(log::Level::kWarning, "Warning: `path` is ignored when `appGroup` is set!");
    options.mode = StoreMode::kMultiProcess;
  } else {
    options.rootDirectory = std::move(path);
    options.mode = StoreMode::kSingleProcess;
  }
  std::shared_ptr<StoreInstance> store = registry.open(options);
  if (!store) throw ScriptError("Failed to create KV instance! `id` cannot be empty!");
  return runtime.makeHostObject(std::make_shared<StoreObject>(std::move(store)));
}

}  // namespace

void defineStoreGlobals(Runtime& runtime, StoreRegistry& registry, AppGroupQuery inAppGroup) {
  Value create = runtime.makeFunction(
      kCreateFunctionGlobal, 1,
      [&registry, query = std::move(inAppGroup)](Runtime& rt, const Arguments& args) {
        return createInstance(rt, args, registry, query);
      });
  runtime.setProperty(runtime.global(), kCreateFunctionGlobal, create);
  runtime.setProperty(runtime.global(), kPropertyNameCacheGlobal,
                      runtime.makeHostObject(std::make_shared<PropertyNameCache>()));
}

}  // namespace quorvi::kvstore::module
