// Store discovery in an application container: what each store and string
// storage folder looks like to `kv list`, `container` and the web view.

#include "tools/store/store_listing.h"

#include <filesystem>

#include "gtest/gtest.h"
#include "kvstore/store_registry.h"
#include "stringstore/storage_format.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_runner.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Creates store `id` under `root` holding `keys` string entries named k0, k1, … each set to
// "value", encrypted when `key` is given, and syncs it before the registry goes out of scope. An
// ASSERT failure here returns from this helper only, so the calling test carries on with a missing
// or short store.
void makeStore(const fs::path& root, const std::string& id, int keys, std::optional<std::string> key = std::nullopt) {
  kvstore::StoreRegistry registry;
  registry.initialize(root.string(), 3);
  auto store = registry.open(kvstore::OpenOptions{.identifier = id, .encryptionKey = key, .rootDirectory = root.string()});
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < keys; ++i) ASSERT_TRUE(store->setString("k" + std::to_string(i), "value"));
  store->sync(true);
}

// Linear search by identifier. The returned pointer points into `stores`, so it is valid only
// while that vector lives unchanged. nullptr when no entry matches.
const ListedStore* find(const std::vector<ListedStore>& stores, const std::string& id) {
  for (const auto& s : stores) {
    if (s.identifier == id) return &s;
  }
  return nullptr;
}

// Four stores go into Documents/kv: plain, a/b, secret and copied. The fifth store lives under
// Groups/group.x/kv, a separate root, so listing Documents/kv must count exactly 4.
TEST(StoreListing, ListsEveryStoreWithItsStateAndLeavesTheFilesAsTheyWere) {
  TempDir home;
  const fs::path root = home.path() / "Documents" / "kv";
  makeStore(root, "plain", 3);
  makeStore(root, "a/b", 1);  // a special character: stored under its digest
  makeStore(root, "secret", 2, std::string("0123456789abcdef"));
  makeStore(root, "copied", 2);
  // Deleting the .crc file leaves a data file without its meta file; the listing must call this
  // damaged and name the missing file.
  fs::remove(root / "copied.crc");
  makeStore(home.path() / "Groups" / "group.x" / "kv", "shared", 1);
  // Taken before any listing call and compared at the end, to prove that listStores and
  // findContainerRoots only read.
  const auto before = testing::snapshotTree(home.path());

  std::string error;
  auto stores = listStores(root, std::nullopt, &error);
  ASSERT_TRUE(stores) << error;
  ASSERT_EQ(stores->size(), 4u);
  const ListedStore* plain = find(*stores, "plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->keyCount, 3u);
  EXPECT_EQ(plain->encryption, EncryptionState::kPlain);
  EXPECT_EQ(plain->health, StoreHealth::kOk);
  EXPECT_TRUE(plain->problem.empty());
  EXPECT_GT(plain->dataFileSize, 0u);
  EXPECT_FALSE(plain->digestName);

  // The store made as "a/b" cannot be found by that name, so it is found by its digestName flag.
  // The loop keeps the last flagged entry, and only one store is made that way.
  const ListedStore* digest = nullptr;
  for (const auto& s : *stores) {
    if (s.digestName) digest = &s;
  }
  ASSERT_NE(digest, nullptr);
  EXPECT_TRUE(digest->identifier.starts_with("specialCharacter/")) << digest->identifier;
  // The prefix has 17 characters, so a digest identifier is 17 + 32 = 49 characters long.
  EXPECT_EQ(digest->identifier.size(), std::string("specialCharacter/").size() + 32);
  EXPECT_EQ(digest->keyCount, 1u);

  const ListedStore* secret = find(*stores, "secret");
  ASSERT_NE(secret, nullptr);
  // Without the key, the store is still recognised as encrypted, but its records cannot be read,
  // so it is undecodable rather than damaged.
  EXPECT_EQ(secret->encryption, EncryptionState::kEncryptedNoKey);
  EXPECT_EQ(secret->health, StoreHealth::kUndecodable);

  const ListedStore* copied = find(*stores, "copied");
  ASSERT_NE(copied, nullptr);
  EXPECT_FALSE(copied->metaFileExists);
  EXPECT_EQ(copied->health, StoreHealth::kDamaged);
  EXPECT_NE(copied->problem.find("copied.crc"), std::string::npos) << copied->problem;

  // With the key, the encrypted store opens and the plain ones stay plain.
  auto keyed = listStores(root, std::string("0123456789abcdef"), &error);
  ASSERT_TRUE(keyed) << error;
  EXPECT_EQ(find(*keyed, "secret")->encryption, EncryptionState::kEncrypted);
  EXPECT_EQ(find(*keyed, "secret")->keyCount, 2u);
  EXPECT_EQ(find(*keyed, "plain")->encryption, EncryptionState::kPlain);

  auto roots = findContainerRoots(home.path(), &error);
  ASSERT_TRUE(roots) << error;
  // The container's own Documents/kv root is expected first, then the app group root, with its
  // group name taken from the folder.
  ASSERT_EQ(roots->kvRoots.size(), 2u);
  EXPECT_EQ(roots->kvRoots[0].path, root);
  EXPECT_EQ(roots->kvRoots[1].group, "group.x");

  // A root that does not exist gives an empty result and an error that names the path.
  EXPECT_FALSE(listStores(home.path() / "missing", std::nullopt, &error));
  EXPECT_NE(error.find("missing"), std::string::npos);
  EXPECT_EQ(testing::snapshotTree(home.path()), before);
}

// The manifest has three keys: "a" is stored inline, and "long" and "gone" are null, meaning their
// values live in files. Only "long" has its file, which gives 3 keys, 2 long values, 1 value file
// and 1 missing. The legacy manifest under Documents is truncated JSON, so it is listed second and
// marked damaged with a reason.
TEST(StoreListing, SummarisesTheStringStorageAndTellsADamagedManifest) {
  TempDir home;
  const fs::path dir = home.path() / "Library" / "Application Support" / "com.example.app" / "QRVStringStorage_V1";
  home.write("Library/Application Support/com.example.app/QRVStringStorage_V1/manifest.json",
             R"({"a":"1","long":null,"gone":null})");
  home.write("Library/Application Support/com.example.app/QRVStringStorage_V1/" + stringstore::valueFileName("long"),
             "x");
  home.write("Documents/QRVStringStorage/manifest.json", R"({"old":"1)");  // cut off

  std::string error;
  auto roots = findContainerRoots(home.path(), &error);
  ASSERT_TRUE(roots) << error;
  ASSERT_EQ(roots->stringStorages.size(), 2u);
  const auto& current = roots->stringStorages[0];
  EXPECT_EQ(current.layout, "current");
  EXPECT_EQ(current.directory, dir);
  EXPECT_FALSE(current.manifestDamaged);
  EXPECT_EQ(current.keyCount, 3u);
  EXPECT_EQ(current.longValues, 2u);
  EXPECT_EQ(current.valueFiles, 1u);
  EXPECT_EQ(current.missingValueFiles, 1u);
  const auto& legacy = roots->stringStorages[1];
  EXPECT_EQ(legacy.layout, "second legacy");
  EXPECT_TRUE(legacy.manifestDamaged);
  EXPECT_FALSE(legacy.manifestError.empty());
}

// A folder counts only when it holds at least one entry, every entry is a manifest, a value file
// or a manifest temporary, and there are no subfolders. Each rejected case must give a reason.
TEST(StoreListing, OnlyAFolderOfStorageFilesIsAStringStorageFolder) {
  TempDir dir;
  const std::string hexName = stringstore::valueFileName("k");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool storage;
  } cases[] = {
      {"manifest only", {"s/manifest.json"}, true},
      {"value files only", {"s/" + hexName}, true},
      {"manifest and a temporary", {"s/manifest.json", "s/.manifest.json.tmp-12-1"}, true},
      {"notes", {"s/notes.txt"}, false},
      {"manifest beside a foreign file", {"s/manifest.json", "s/photo.jpg"}, false},
      {"a subfolder", {"s/manifest.json", "s/sub/manifest.json"}, false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "s" is rebuilt for each case so that files from the previous case do not decide this one.
    fs::remove_all(dir.path() / "s");
    fs::create_directories(dir.path() / "s");
    // Every file gets the same content, so in these cases only the names and the subfolder decide
    // the answer.
    for (const auto& f : c.files) dir.write(f, "{}");
    std::string why;
    EXPECT_EQ(isStringStorageFolder(dir.path() / "s", &why), c.storage) << why;
    if (!c.storage) {
      EXPECT_FALSE(why.empty());
    }
  }
  // A path that is a regular file is rejected with a reason containing "not a folder".
  dir.write("plain-file", "x");
  std::string why;
  EXPECT_FALSE(isStringStorageFolder(dir.path() / "plain-file", &why));
  EXPECT_NE(why.find("not a folder"), std::string::npos) << why;
}

}  // namespace
}  // namespace quorvi::tools
