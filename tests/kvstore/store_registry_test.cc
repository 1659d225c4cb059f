// Initialisation, naming, instance keys and the registry.

#include <filesystem>

#include "gtest/gtest.h"
#include "kvstore/kv_log.h"
#include "kvstore/store_naming.h"
#include "kvstore/store_registry.h"
#include "util/digest/md5.h"
#include "util/log/log_sink.h"
#include "tests/kvstore/test_util.h"

namespace quorvi::kvstore {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// storeFileName sends an identifier holding any of these characters to specialCharacter/ plus the
// MD5 hex of the whole identifier, while a plain name such as "abc.def" is kept as it is.
TEST(StoreNaming, SpecialCharactersMoveTheFileIntoItsDirectory) {
  // The NUL case is built with an explicit length of 3, since a plain literal would end the string
  // at "a".
  const std::string specials[] = {"a\\b", "a/b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b",
                                  std::string("a\0b", 3)};
  for (const auto& id : specials) {
    SCOPED_TRACE(id);
    EXPECT_EQ(storeFileName(id), "specialCharacter/" + digest::md5Hex(id));
  }
  EXPECT_EQ(storeFileName("abc.def"), "abc.def");
  // instanceKey is the bare identifier when no root is given or the root equals the default one;
  // any other root gives the MD5 hex of root + "/" + identifier.
  EXPECT_EQ(instanceKey("abc", std::nullopt, "/root"), "abc");
  EXPECT_EQ(instanceKey("abc", std::string("/root"), "/root"), "abc");
  EXPECT_EQ(instanceKey("abc", std::string("/other"), "/root"), digest::md5Hex("/other/abc"));
}

class RegistryTest : public ::testing::Test {
 protected:
  // Each test runs at threshold 0 and TearDown sets it back to 3, so the messages checked through
  // capture_ are emitted while the test runs.
  void SetUp() override { setLogThreshold(0); }
  void TearDown() override { setLogThreshold(3); }
  TempDir dir_;
  quorvi::log::ScopedCapture capture_;
};

TEST_F(RegistryTest, InitialisesOnceWithRootOrDocumentsDirectory) {
  StoreRegistry registry;
  registry.setDocumentsDirectory(dir_.file("Documents"));
  EXPECT_EQ(registry.initialize(std::nullopt, 0), dir_.file("Documents") + "/kv");
  EXPECT_TRUE(fs::is_directory(dir_.file("Documents/kv")));
  EXPECT_TRUE(capture_.sink().contains("root dir: " + dir_.file("Documents") + "/kv"));
  EXPECT_TRUE(capture_.sink().contains("page size "));
  // A second initialize keeps and returns the first root, logs an "already called" warning and
  // creates nothing for the new path.
  EXPECT_EQ(registry.initialize(dir_.file("other"), 0), dir_.file("Documents") + "/kv");
  EXPECT_TRUE(capture_.sink().contains("[W] <store_registry.cc:"));
  EXPECT_TRUE(capture_.sink().contains("already called"));
  EXPECT_FALSE(fs::exists(dir_.file("other")));

  StoreRegistry grouped;
  grouped.setDocumentsDirectory(dir_.file("Documents"));
  // initializeWithGroup only records the group root; the kv directory and its specialCharacter
  // folder appear once the first multi-process store is written.
  grouped.initializeWithGroup(dir_.file("Groups/g"), 0);
  EXPECT_EQ(grouped.groupRoot(), dir_.file("Groups/g") + "/kv");
  EXPECT_FALSE(fs::exists(dir_.file("Groups/g/kv")));  // created by its first store
  OpenOptions options{.identifier = "shared", .mode = StoreMode::kMultiProcess};
  auto store = grouped.open(options);
  ASSERT_TRUE(store->setString("k", "v"));
  EXPECT_TRUE(fs::exists(dir_.file("Groups/g/kv/shared")));
  EXPECT_TRUE(fs::is_directory(dir_.file("Groups/g/kv/specialCharacter")));
}

TEST_F(RegistryTest, OpeningTheSameKeyGivesTheSameInstance) {
  StoreRegistry registry;
  const std::string root = registry.initialize(dir_.file("root"), 0);
  // An empty identifier yields no store.
  EXPECT_EQ(registry.open(OpenOptions{.identifier = ""}), nullptr);
  auto a = registry.open(OpenOptions{.identifier = "abc"});
  // The key ignores the encryption key, and an explicit root equal to the default one matches the
  // plain open, so a, b and c are the same object and share data.
  auto b = registry.open(OpenOptions{.identifier = "abc", .encryptionKey = "ignored"});
  auto c = registry.open(OpenOptions{.identifier = "abc", .rootDirectory = root});
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  ASSERT_TRUE(a->setString("k", "v"));
  EXPECT_EQ(b->getString("k"), "v");
  EXPECT_EQ(registry.defaultStore()->identifier(), "kv.default");
  EXPECT_TRUE(fs::exists(root + "/kv.default"));
  // No special-character directory for the default root until an identifier needs it.
  EXPECT_FALSE(fs::exists(root + "/specialCharacter"));
  auto special = registry.open(OpenOptions{.identifier = "a/b"});
  ASSERT_TRUE(special->setString("k", "v"));
  EXPECT_TRUE(fs::exists(root + "/specialCharacter/" + digest::md5Hex("a/b")));
  // A special-character store also writes a .crc file beside its data file.
  EXPECT_TRUE(fs::exists(root + "/specialCharacter/" + digest::md5Hex("a/b") + ".crc"));

  // A store with a root of its own gets an empty special-character directory.
  auto elsewhere = registry.open(OpenOptions{.identifier = "abc", .rootDirectory = dir_.file("own")});
  // A different root changes the instance key to MD5 of "own/abc", so this open gives a separate
  // instance and the load message shows that key.
  EXPECT_NE(elsewhere, a);
  EXPECT_TRUE(fs::is_directory(dir_.file("own/specialCharacter")));
  EXPECT_TRUE(capture_.sink().contains("prepare to load abc (id " + digest::md5Hex(dir_.file("own") + "/abc") +
                                       ") from rootPath " + dir_.file("own")));
}

TEST_F(RegistryTest, MultiProcessWithoutGroupFallsBackToTheDefaultRoot) {
  StoreRegistry registry;
  const std::string root = registry.initialize(dir_.file("root"), 0);
  // Multi-process mode without a group directory logs an error but still opens a multi-process
  // store, placing its data under the default root.
  auto store = registry.open(OpenOptions{.identifier = "mp", .mode = StoreMode::kMultiProcess});
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->multiProcess());
  EXPECT_TRUE(capture_.sink().contains("[E] <"));
  EXPECT_TRUE(capture_.sink().contains("without setting groupDir makes no sense"));
  EXPECT_EQ(store->dataPath(), root + "/mp");
}

}  // namespace
}  // namespace quorvi::kvstore
