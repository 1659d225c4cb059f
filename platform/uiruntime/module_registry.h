#pragma once
// The native module classes a runtime instantiates.
//
// Each library of modules offers one function that adds its classes:
//
//   class URTGreeter final : public quorvi::uiruntime::NativeModule { ... };
//   void registerGreeterModules(quorvi::uiruntime::ModuleRegistry& registry) {
//     registry.add(QUORVI_MODULE_CLASS(URTGreeter, ""));
//   }
//
// and each program calls the functions of the modules it hosts from `main` (the
// host and quorvi-js: shell::registerAppModules), before any runtime starts. A
// test registers the modules it drives from its fixture. An empty module name
// means the class name less a leading "URT" or "UR" (so the module above is
// "Greeter").
//
// Thread-safety: the registry may be added to and read from any thread; a runtime
// instantiates the classes registered when it starts.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uiruntime/native_module.h"

namespace quorvi::uiruntime {

struct ModuleClass {
  std::string className;
  // The resolved name the bundle sees (never empty).
  std::string moduleName;
  std::function<std::unique_ptr<NativeModule>()> create;
};

// The module name for `className` and a declared `moduleName`: the declared name
// when not empty, else the class name less a leading "URT" or "UR".
[[nodiscard]] std::string resolveModuleName(std::string_view className, std::string_view moduleName);

// The entry for module class T (default-constructible): QUORVI_MODULE_CLASS names it.
template <class T>
[[nodiscard]] ModuleClass makeModuleClass(std::string_view className, std::string_view moduleName) {
  return ModuleClass{std::string(className), resolveModuleName(className, moduleName),
                     []() -> std::unique_ptr<NativeModule> { return std::make_unique<T>(); }};
}

class ModuleRegistry {
 public:
  // The process-wide registry every runtime reads.
  static ModuleRegistry& global();

  // Adds a class. Adding the same class under the same module name again changes
  // nothing, so a test may register what it drives from every fixture. A different
  // class with the same module name replaces the earlier one (with a warning log
  // line).
  void add(ModuleClass moduleClass);
  // The registered classes in registration order.
  [[nodiscard]] std::vector<ModuleClass> classes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  ModuleRegistry();
};

}  // namespace quorvi::uiruntime

// The ModuleClass of `ClassName` under `ModuleName` ("" for the derived name).
#define QUORVI_MODULE_CLASS(ClassName, ModuleName) \
  ::quorvi::uiruntime::makeModuleClass<ClassName>(#ClassName, ModuleName)
