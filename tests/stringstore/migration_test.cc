#include "stringstore/migration.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/log/log_sink.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::FaultyFileLayer;
using testing::Op;
using testing::readFileText;
using testing::TempDir;
using testing::writeFileText;

// Which directory a row puts in place before the migration, with the age of
// its manifest in seconds (a larger number is newer); -1: no directory, 0: a
// directory without a manifest.
struct Layout {
  int first = -1;
  int second = -1;
  int documents = -1;
  int storage = -1;
};

class StringStorageMigrationTest : public ::testing::Test {
 protected:
  StringStorageMigrationTest() {
    locations_.documentsDirectory = temp_.path() / "Documents";
    locations_.applicationSupportDirectory = temp_.path() / "Library" / "Application Support";
    locations_.bundleIdentifier = "com.example.app";
  }

  void place(const fs::path& dir, int age, std::string_view origin) {
    if (age < 0) return;
    fs::create_directories(dir);
    writeFileText(dir / "0cc175b9c0f1b6a831c399e269772661", std::string(origin) + " file");
    if (age == 0) return;
    writeFileText(dir / kManifestFileName, "{\"from\":\"" + std::string(origin) + "\"}");
    fs::last_write_time(dir / kManifestFileName, base_ + std::chrono::seconds(age));
  }
  void arrange(const Layout& layout) {
    place(locations_.firstLegacyDirectory(), layout.first, "first");
    place(locations_.secondLegacyDirectory(), layout.second, "second");
    place(locations_.documentsLevelDirectory(), layout.documents, "documents");
    place(locations_.storageDirectory(), layout.storage, "storage");
  }
  // Where a directory's content came from: the origin named in its files,
  // "" when it does not exist.
  static std::string origin(const fs::path& dir) {
    if (!fs::exists(dir)) return "";
    std::string file = readFileText(dir / "0cc175b9c0f1b6a831c399e269772661");
    return file.substr(0, file.find(' '));
  }
  std::string summary() {
    return origin(locations_.firstLegacyDirectory()) + "|" + origin(locations_.secondLegacyDirectory()) + "|" +
           origin(locations_.documentsLevelDirectory()) + "|" + origin(locations_.storageDirectory());
  }

  TempDir temp_;
  StorageLocations locations_;
  FaultyFileLayer files_;
  const fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(1);
};

// The directories afterwards, as "first|second|documents-level|storage", each
// naming where its content came from.
TEST_F(StringStorageMigrationTest, Branches) {
  struct Case {
    const char* name;
    Layout layout;
    const char* after;
  };
  const Case cases[] = {
      {"fresh installation", {}, "|||"},
      {"only the second legacy directory", {.second = 5}, "||second|second"},
      {"only the first legacy directory", {.first = 5}, "||first|first"},
      {"both legacy, the first newer", {.first = 6, .second = 5}, "||first|first"},
      {"both legacy, the second newer", {.first = 5, .second = 6}, "||second|second"},
      {"both legacy, equal times", {.first = 5, .second = 5}, "||second|second"},
      {"both legacy, a manifest missing", {.first = 6, .second = 0}, "||second|second"},
      {"legacy older than the documents level", {.first = 5, .documents = 6}, "||documents|documents"},
      {"legacy newer than the documents level", {.first = 7, .documents = 6}, "||first|first"},
      {"legacy equal to the documents level", {.second = 6, .documents = 6}, "||second|second"},
      {"storage and documents level exist, documents newer", {.documents = 9, .storage = 1},
       "||documents|storage"},
      {"storage and documents level exist, storage newer", {.documents = 1, .storage = 9}, "||documents|storage"},
      {"storage exists without a manifest", {.documents = 9, .storage = 0}, "||documents|storage"},
      {"only the documents level", {.documents = 3}, "||documents|documents"},
      {"only the storage directory", {.storage = 3}, "|||storage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "Documents");
    fs::remove_all(temp_.path() / "Library");
    arrange(c.layout);
    log::ScopedCapture capture;
    migrateStorageDirectory(locations_, files_);
    EXPECT_EQ(summary(), c.after);
    EXPECT_TRUE(capture.sink().lines().empty()) << capture.sink().lines().front();
  }
}

TEST_F(StringStorageMigrationTest, MigratedDataIsServedAndCopiedOnlyOnce) {
  arrange({.second = 5});
  fs::remove(locations_.secondLegacyDirectory() / "0cc175b9c0f1b6a831c399e269772661");
  writeFileText(locations_.secondLegacyDirectory() / kManifestFileName, R"({"k":"v"})");
  auto files = std::make_shared<FaultyFileLayer>();
  {
    StringStorage storage = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
    EXPECT_EQ(toJson(storage.multiGet(testing::json(R"(["k"])"))), R"([null,[["k","v"]]])");
    EXPECT_EQ(toJson(storage.multiSet(testing::json(R"([["k","changed"]])"))), "[null]");
  }
  files->clearChanges();
  StringStorage again = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
  EXPECT_TRUE(files->changes().empty()) << files->changes().front();
  EXPECT_EQ(toJson(again.multiGet(testing::json(R"(["k"])"))), R"([null,[["k","changed"]]])");
  EXPECT_TRUE(fs::is_directory(locations_.documentsLevelDirectory()));
}

TEST_F(StringStorageMigrationTest, FailuresAreLoggedAndTheMigrationGoesOn) {
  struct Case {
    const char* name;
    Layout layout;
    std::function<void(FaultyFileLayer&)> inject;
    const char* after;
    const char* logged;
  };
  const std::string second(kSecondLegacyDirectoryName);
  const std::string first(kFirstLegacyDirectoryName);
  const std::string docs(kStorageDirectoryName);
  const Case cases[] = {
      {"old legacy directory not removable",
       {.first = 6, .second = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kRemoveTree, second, EACCES); },
       "|second|first|first",
       "[W] <migration.cc:"},
      {"source not removable after the copy",
       {.second = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kRemoveTree, second, EBUSY); },
       "|second|second|second",
       "> Failed to remove old storage directory during migration: injected: Device or resource busy"},
      {"newer documents level not removable",
       {.first = 7, .documents = 6},
       [&](FaultyFileLayer& f) { f.failOn(Op::kRemoveTree, docs, EACCES); },
       "first||documents|documents",
       "> Failed to remove new storage directory during migration: injected: Permission denied"},
      {"copy fails",
       {.second = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kCopyTree, docs, EIO); },
       "|second||",
       "> Failed to copy old storage directory to new storage directory location during migration: injected: "
       "Input/output error"},
      {"storage parent cannot be created",
       {.documents = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kCreateDirectories, "com.example.app", EACCES); },
       "||documents|",
       "> Failed to create storage directory during migration.: injected: Permission denied"},
      {"copy keeps missing its parent",
       {.documents = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kCopyTree, docs, ENOENT); },
       "||documents|",
       "> Failed to copy old storage directory to new storage directory location during migration: injected: No "
       "such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "Documents");
    fs::remove_all(temp_.path() / "Library");
    files_.clearFaults();
    arrange(c.layout);
    c.inject(files_);
    log::ScopedCapture capture;
    migrateStorageDirectory(locations_, files_);
    EXPECT_EQ(summary(), c.after);
    EXPECT_TRUE(capture.sink().contains(c.logged)) << ::testing::PrintToString(capture.sink().lines());
  }
}

}  // namespace
}  // namespace quorvi::stringstore
