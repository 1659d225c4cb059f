/*
 * Scans the global module registry for the probe module, which only its static registrar refers
 * to, and checks that its factory returns an instance.
 */
#include <gtest/gtest.h>

#include "platform/uiruntime/module_registry.h"

namespace quorvi::uiruntime {
namespace {

TEST(UiStaticRegistrationTest, ModuleInAnUnreferencedStaticLibraryIsRegistered) {
  bool found = false;
  for (const ModuleClass& moduleClass : ModuleRegistry::global().classes()) {
    // Both names must match.
    if (moduleClass.moduleName == "StaticProbe" && moduleClass.className == "URTStaticProbe") {
      found = true;
      EXPECT_NE(moduleClass.create(), nullptr);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorvi::uiruntime
