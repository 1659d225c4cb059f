// Drives NativeModules.StringStorage from JavaScript on the engine, with callbacks.
#include "stringstore/module/string_storage_module.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/uikit/bundle.h"
#include "platform/uikit/container.h"
#include "platform/uikit/property_list.h"
#include "platform/uiruntime/runtime_host.h"
#include "stringstore/storage_format.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::readFileText;
using testing::TempDir;
using testing::writeFileText;

// Collects console.log lines from the JS thread.
class ConsoleLines {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  // The first `count` lines, once they have arrived. The deadline only keeps a
  // broken build from hanging the suite; it is not how the test synchronises.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class StringStorageModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto container = uikit::Container::open(temp_.path() / "home");
    ASSERT_TRUE(std::holds_alternative<uikit::Container>(container));
    previousContainer_ = uikit::Container::current();
    uikit::Container::setCurrent(std::get<uikit::Container>(container));
    fs::create_directories(temp_.path() / "resources");
    uikit::Dictionary info{{"CFBundleIdentifier", uikit::Value("com.example.strings")},
                           {std::string(kExcludeFromBackupPlistKey), uikit::Value(false)}};
    ASSERT_FALSE(uikit::writePropertyList(temp_.path() / "resources" / "Info.plist", uikit::Value(info),
                                          uikit::PropertyListFormat::kXml));
    previousBundle_ = uikit::Bundle::main();
    uikit::Bundle::setMain(std::make_shared<uikit::Bundle>(temp_.path() / "resources"));
  }
  void TearDown() override {
    uikit::Container::setCurrent(previousContainer_);
    uikit::Bundle::setMain(previousBundle_);
  }

  std::unique_ptr<uiruntime::RuntimeHost> startHost() {
    uiruntime::RuntimeHost::Options options;
    options.consoleOutput = [this](std::string_view line) { console_.add(line); };
    options.moduleFilter = [](const uiruntime::ModuleClass& c) { return c.moduleName == "StringStorage"; };
    return std::make_unique<uiruntime::RuntimeHost>(std::move(options));
  }

  fs::path storageDirectory() const {
    return temp_.path() / "home" / "Library" / "Application Support" / "com.example.strings" /
           kStorageDirectoryName;
  }

  TempDir temp_;
  ConsoleLines console_;
  std::optional<uikit::Container> previousContainer_;
  std::shared_ptr<const uikit::Bundle> previousBundle_;
};

TEST_F(StringStorageModuleTest, OperationsAnswerThroughCallbacksInOrder) {
  auto host = startHost();
  host->evaluate(R"JS(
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
  )JS", "string_storage_test.js");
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
  EXPECT_EQ(console_.waitFor(expected.size()), expected);
  EXPECT_EQ(host->uncaughtErrorCount(), 0u);
  EXPECT_TRUE(fs::is_directory(storageDirectory()));
  // Info.plist switches the backup exclusion off: the directory is marked as included.
  char value[4] = {};
  if (::getxattr(storageDirectory().c_str(), std::string(kBackupExclusionAttribute).c_str(), value, sizeof value) ==
      1) {
    EXPECT_EQ(value[0], '0');
  } else {
    EXPECT_EQ(errno, ENOTSUP);
  }
}

TEST_F(StringStorageModuleTest, MigratesEarlierLayoutsAndKeepsDataAcrossHosts) {
  writeFileText(temp_.path() / "home" / "Documents" / kSecondLegacyDirectoryName / kManifestFileName,
                R"({"old":"value"})");
  {
    auto host = startHost();
    host->evaluate(R"JS(
      NativeModules.StringStorage.multiGet(["old"], (e, rows) => console.log(JSON.stringify(rows)));
      NativeModules.StringStorage.multiSet([["new", "kept"]], (e) => console.log(JSON.stringify(e)));
    )JS", "first.js");
    EXPECT_EQ(console_.waitFor(2), (std::vector<std::string>{R"([["old","value"]])", "null"}));
  }
  EXPECT_FALSE(fs::exists(temp_.path() / "home" / "Documents" / kSecondLegacyDirectoryName));
  EXPECT_EQ(readFileText(storageDirectory() / kManifestFileName).find("\"new\":\"kept\"") != std::string::npos, true);
  auto host = startHost();
  host->evaluate(R"JS(
    NativeModules.StringStorage.multiGet(["old", "new"], (e, rows) => console.log(JSON.stringify(rows)));
  )JS", "second.js");
  EXPECT_EQ(console_.waitFor(3).back(), R"([["old","value"],["new","kept"]])");
}

}  // namespace
}  // namespace quorvi::stringstore
