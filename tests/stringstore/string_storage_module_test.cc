// Drives NativeModules.StringStorage from JavaScript on the engine, with callbacks.
#include "stringstore/module/string_storage_module.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <string>
#include <vector>

#include "stringstore/storage_format.h"
#include "tests/stringstore/test_support.h"
#include "tests/support/app_environment.h"
#include "tests/support/script_harness.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::readFileText;
using testing::TempDir;
using testing::writeFileText;

// Each test gets a temporary home and an application environment whose bundle identifier decides
// the storage path, with backup exclusion switched off in its Info.plist.
class StringStorageModuleTest : public ::testing::Test {
 protected:
  // A runtime with only the storage module, started in the test's application.
  static test_support::ScriptHarness startRuntime() {
    // The filter keeps only the module class named "StringStorage", so the script sees that one
    // native module.
    return test_support::ScriptHarness(
        registerStringStorageModules, [](const uiruntime::ModuleClass& c) { return c.moduleName == "StringStorage"; });
  }

  // Must match the path the module builds from the bundle identifier given to app_, or the
  // directory checks below look in the wrong place.
  fs::path storageDirectory() const {
    return app_.home() / "Library" / "Application Support" / "com.example.strings" /
           kStorageDirectoryName;
  }

  // temp_ is declared before app_ because members are built in declaration order and app_'s
  // initializer reads temp_.path().
  TempDir temp_;
  // Info.plist switches the backup exclusion off.
  test_support::AppEnvironment app_{
      temp_.path(), uikit::Dictionary{{"CFBundleIdentifier", uikit::Value("com.example.strings")},
                                      {std::string(kExcludeFromBackupPlistKey), uikit::Value(false)}}};
};

// All operations are queued in one script, and the expected lines show that each callback fires in
// call order.
TEST_F(StringStorageModuleTest, OperationsAnswerThroughCallbacksInOrder) {
  auto script = startRuntime();
  // run returns the lines written by console.log, one for each callback.
  const std::vector<std::string> lines = script.run(R"JS(
    const S = NativeModules.StringStorage;
    const log = (label, ...args) => console.log(label + " " + JSON.stringify(args));
    S.multiSet([["a", "x"], ["", "y"], [5, "z"], ["long", "L".repeat(2000)]], (...r) => log("set", ...r));
    S.multiGet(["a", "long", "none"],
               (errors, rows) => log("get", errors, rows.map(([k, v]) => [k, v && v.length])));
    S.multiMerge([["m", '{"a":1}']], (...r) => log("merge1", ...r));
    S.multiMerge([["m", '{"b":{"c":2}}']], (...r) => log("merge2", ...r));
    S.multiMerge([["m", '{"b":']], (errors) => log("merge3", errors[0].code, errors[0].domain));
    S.multiGet(["m"], (...r) => log("getm", ...r));
    S.getAllKeys((error, keys) => log("keys", error, keys.sort()));
    S.multiRemove(["a", ""], (errors) => log("remove", errors.length));
    S.clear((...r) => log("clear", ...r));
    S.getAllKeys((...r) => log("keys2", ...r));
  )JS");
  // multiSet reports only the empty key and the numeric key but still stores "a" and "long". The
  // two merges combine into {"a":1,"b":{"c":2}}, the cut-off JSON of merge3 fails without changing
  // "m", and multiRemove reports one error, for the empty key, while removing "a".
  const std::vector<std::string> expected = {
      R"(set [[{"message":"Invalid key - must be at least one character.  Key: ","key":""},)"
      R"({"message":"Invalid key - must be a string.  Key: 5","key":5}]])",
      R"(get [null,[["a",1],["long",2000],["none",null]]])",
      R"(merge1 [null])",
      R"(merge2 [null])",
      R"(merge3 ["EQRVJSONERRORDOMAIN3","QRVJSONErrorDomain"])",
      R"(getm [null,[["m","{\"a\":1,\"b\":{\"c\":2}}"]]])",
      R"(keys [null,["a","long","m"]])",
      R"(remove [1])",
      R"(clear [null])",
      R"(keys2 [null,[]])",
  };
  EXPECT_EQ(lines, expected);
  // Zero uncaught errors means no callback threw, including the ones that index into errors.
  EXPECT_EQ(script.host().uncaughtErrorCount(), 0u);
  EXPECT_TRUE(fs::is_directory(storageDirectory()));
  // Info.plist switches the backup exclusion off: the directory is marked as included.
  char value[4] = {};
  // A result of 1 is a one-byte value, where '0' means included. Any other result must come from a
  // file system without user attributes (ENOTSUP), and every other errno fails the test.
  if (::getxattr(storageDirectory().c_str(), std::string(kBackupExclusionAttribute).c_str(), value, sizeof value) ==
      1) {
    EXPECT_EQ(value[0], '0');
  } else {
    EXPECT_EQ(errno, ENOTSUP);
  }
}

// A manifest left in the second legacy Documents directory is served on the first start. That
// directory is then gone, and a later runtime reads the old and new data from the current
// location.
TEST_F(StringStorageModuleTest, MigratesEarlierLayoutsAndKeepsDataAcrossHosts) {
  writeFileText(app_.home() / "Documents" / kSecondLegacyDirectoryName / kManifestFileName,
                R"({"old":"value"})");
  {
    auto first = startRuntime();
    EXPECT_EQ(first.run(R"JS(
      NativeModules.StringStorage.multiGet(["old"], (e, rows) => console.log(JSON.stringify(rows)));
      NativeModules.StringStorage.multiSet([["new", "kept"]], (e) => console.log(JSON.stringify(e)));
    )JS"),
              (std::vector<std::string>{R"([["old","value"]])", "null"}));
  }
  EXPECT_FALSE(fs::exists(app_.home() / "Documents" / kSecondLegacyDirectoryName));
  // Only checks that the new pair appears somewhere in the manifest, so the test does not depend
  // on member order or spacing.
  EXPECT_EQ(readFileText(storageDirectory() / kManifestFileName).find("\"new\":\"kept\"") != std::string::npos, true);
  auto second = startRuntime();
  EXPECT_EQ(second.run(R"JS(
    NativeModules.StringStorage.multiGet(["old", "new"], (e, rows) => console.log(JSON.stringify(rows)));
  )JS"),
            std::vector<std::string>{R"([["old","value"],["new","kept"]])"});
}

// Each requested key is echoed in its own slot, duplicates included. Non-text keys are answered
// with null and no error, and only the unreadable value file produces an error, which carries its
// key.
TEST_F(StringStorageModuleTest, MultiGetAnswersEveryKeyInItsPlace) {
  // A manifest left by an earlier launch: an inline value and a long value whose
  // file cannot be read (a folder stands in its place).
  writeFileText(storageDirectory() / kManifestFileName, R"({"a":"x","unreadable long":null})");
  // A directory at the value file's path makes the read of that file fail, while the manifest
  // still lists the key.
  fs::create_directories(storageDirectory() / valueFileName("unreadable long"));
  auto script = startRuntime();
  // JSON.stringify turns NaN into null, so the logged rows show the NaN key as "NaN" only through
  // the explicit check, and {n: NaN} as {"n":null}.
  EXPECT_EQ(script.run(R"JS(
    NativeModules.StringStorage.multiGet(["a", NaN, "unreadable long", 1.5, {n: NaN}, "none", "a"], (errors, rows) => {
      console.log(JSON.stringify(errors.map((e) => [e.message.startsWith("Failed to read storage file."), e.key])));
      console.log(JSON.stringify(rows.map(([k, v]) => [Number.isNaN(k) ? "NaN" : k, v])));
    });
  )JS"),
            (std::vector<std::string>{R"([[true,"unreadable long"]])",
                                      R"([["a","x"],[null,null],["unreadable long",null],[1.5,null],[{"n":null},null],)"
                                      R"(["none",null],["a","x"]])"}));
  EXPECT_EQ(script.host().uncaughtErrorCount(), 0u);
}

}  // namespace
}  // namespace quorvi::stringstore
