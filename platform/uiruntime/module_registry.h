#pragma once
// Registration of native module classes at program load.
//
//   class URTGreeter final : public quorvi::uiruntime::NativeModule { ... };
//   QUORVI_EXPORT_MODULE(URTGreeter, "")   // at namespace scope, in a .cc file
//
// An empty module name means the class name less a leading "URT" or "UR" (so the
// module above is "Greeter").
//
// Static linking: the registrar is a static object in the module's object file, and
// a linker drops object files of a static library that nothing references. A library
// holding modules must therefore reach executables whole: declare it with
// quorvi_native_module_library(<target>) in its CMakeLists.txt, and link executables
// that host a runtime with quorvi_link_native_modules(<exe>) (both defined in
// platform/uiruntime/CMakeLists.txt), which adds every declared library's object
// files to the executable itself.
//
// Thread-safety: registration happens during static initialisation; the registry
// may be read from any thread afterwards.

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

class ModuleRegistry {
 public:
  // The process-wide registry filled by QUORVI_EXPORT_MODULE.
  static ModuleRegistry& global();

  // Adds a class. A later class with the same module name replaces the earlier one
  // (with a warning log line).
  void add(ModuleClass moduleClass);
  // The registered classes in registration order.
  [[nodiscard]] std::vector<ModuleClass> classes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  ModuleRegistry();
};

// Adds one class to the global registry when constructed; used by the macro.
class ModuleRegistrar {
 public:
  ModuleRegistrar(std::string_view className, std::string_view moduleName,
                  std::function<std::unique_ptr<NativeModule>()> create);
};

}  // namespace quorvi::uiruntime

#define QUORVI_EXPORT_MODULE(ClassName, ModuleName)                                   \
  static const ::quorvi::uiruntime::ModuleRegistrar quorviModuleRegistrar_##ClassName( \
      #ClassName, ModuleName,                                                          \
      []() -> std::unique_ptr<::quorvi::uiruntime::NativeModule> {                     \
        return std::make_unique<ClassName>();                                          \
      });
