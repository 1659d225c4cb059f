/*
 * Keeps the module classes in a mutex-guarded vector behind state_; add() deduplicates by module
 * name and classes() returns a copy taken under the lock, so readers never see the vector change.
 */
#include "platform/uiruntime/module_registry.h"

#include <mutex>

#include "util/log/log_sink.h"

namespace quorvi::uiruntime {

struct ModuleRegistry::State {
  mutable std::mutex mutex;
  std::vector<ModuleClass> classes;
};

ModuleRegistry::ModuleRegistry() : state_(std::make_shared<State>()) {}

ModuleRegistry& ModuleRegistry::global() {
  // Never destroyed: runtimes torn down during exit may still read it.
  static ModuleRegistry* registry = new ModuleRegistry();
  return *registry;
}

std::string resolveModuleName(std::string_view className, std::string_view moduleName) {
  if (!moduleName.empty()) return std::string(moduleName);
  // "URT" is tested before "UR", which it also starts with: URTGreeter and URGreeter both give
  // Greeter.
  if (className.starts_with("URT")) return std::string(className.substr(3));
  if (className.starts_with("UR")) return std::string(className.substr(2));
  return std::string(className);
}

void ModuleRegistry::add(ModuleClass moduleClass) {
  std::lock_guard lock(state_->mutex);
  for (ModuleClass& existing : state_->classes) {
    // A matching name keeps its place in the list; a different class overwrites the entry there,
    // so the order stays that of first registration.
    if (existing.moduleName == moduleClass.moduleName) {
      if (existing.className == moduleClass.className) return;
      log::writeLine("[W] <uiruntime> native module " + moduleClass.moduleName + " (class " +
                     moduleClass.className + ") replaces class " + existing.className);
      existing = std::move(moduleClass);
      return;
    }
  }
  state_->classes.push_back(std::move(moduleClass));
}

std::vector<ModuleClass> ModuleRegistry::classes() const {
  std::lock_guard lock(state_->mutex);
  return state_->classes;
}

}  // namespace quorvi::uiruntime
