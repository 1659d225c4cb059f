#include "stringstore/migration.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "util/log/log_sink.h"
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
      // A directory without a manifest serves nothing: it is older than any with one.
      {"both legacy, the second without a manifest", {.first = 6, .second = 0}, "||first|first"},
      {"both legacy, the first without a manifest", {.first = 0, .second = 6}, "||second|second"},
      {"both legacy without a manifest", {.first = 0, .second = 0}, "||second|second"},
      {"legacy without a manifest, documents level with one", {.second = 0, .documents = 5}, "||documents|documents"},
      {"legacy with a manifest, documents level without", {.first = 5, .documents = 0}, "||first|first"},
      {"neither legacy nor documents level with a manifest", {.first = 0, .documents = 0}, "||first|first"},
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
       [&](FaultyFileLayer& f) { f.failOn(Op::kRename, second, EACCES); },
       "|second|first|first",
       "[W] <migration.cc:"},
      {"source not removable after the copy",
       {.second = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kRename, second, EBUSY); },
       "|second|second|second",
       "> Failed to remove old storage directory during migration: injected: Device or resource busy"},
      // The documents level holds older data than the legacy directory: copied
      // on, it would hide the newer data at every later launch.
      {"documents level to be replaced not removable",
       {.first = 7, .documents = 6},
       [&](FaultyFileLayer& f) { f.failOn(Op::kRename, docs, EACCES); },
       "first||documents|",
       "> Failed to remove new storage directory during migration: injected: Permission denied"},
      {"copy fails",
       {.second = 5},
       [&](FaultyFileLayer& f) { f.failOn(Op::kCopyTree, "." + docs + ".migration-copy", EIO); },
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
       [&](FaultyFileLayer& f) { f.failOn(Op::kCopyTree, "." + docs + ".migration-copy", ENOENT); },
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

// A directory without a manifest is what the first operation leaves before the
// first change; it must never replace one that holds data.
TEST_F(StringStorageMigrationTest, DataIsNeverReplacedByADirectoryWithoutManifest) {
  struct Case {
    const char* name;
    fs::path withData;
    fs::path withoutManifest;
  };
  const Case cases[] = {
      {"first legacy holds data, second legacy empty", locations_.firstLegacyDirectory(),
       locations_.secondLegacyDirectory()},
      {"second legacy holds data, first legacy empty", locations_.secondLegacyDirectory(),
       locations_.firstLegacyDirectory()},
      {"documents level holds data, legacy empty", locations_.documentsLevelDirectory(),
       locations_.secondLegacyDirectory()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "Documents");
    fs::remove_all(temp_.path() / "Library");
    writeFileText(c.withData / kManifestFileName, R"({"precious":"v"})");
    fs::create_directories(c.withoutManifest);
    auto files = std::make_shared<FaultyFileLayer>();
    StringStorage storage = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
    EXPECT_EQ(testing::runOperation(storage, "getAllKeys"), R"([null,["precious"]])");
    EXPECT_EQ(testing::runOperation(storage, "multiGet", R"(["precious"])"), R"([null,[["precious","v"]]])");
  }
}

// What the storage serves from a directory, as one JSON text.
std::string served(const StorageLocations& locations) {
  auto files = std::make_shared<FaultyFileLayer>();
  StorageOptions options{locations.storageDirectory(), BackupExclusion::kLeaveAlone, files,
                         std::make_shared<SharedState>()};
  StringStorage storage(std::move(options));
  return testing::runOperation(storage, "multiGet", R"(["k","long"])");
}

// Puts a directory holding an inline value and a value file, its manifest `age`
// seconds after `base`.
void placeData(const fs::path& dir, std::string_view origin, int age, fs::file_time_type base) {
  writeFileText(dir / valueFileName("long"), std::string(1500, origin[0]));
  writeFileText(dir / kManifestFileName, R"({"k":")" + std::string(origin) + R"(","long":null})");
  fs::last_write_time(dir / kManifestFileName, base + std::chrono::seconds(age));
}

// A migration that cannot move the data leaves it where it was: the storage
// answers every call with the migration's error instead of serving an empty
// storage, makes no storage directory that would hide the data at later
// launches, and a later call or launch without the fault serves the newest data.
TEST_F(StringStorageMigrationTest, FailedMigrationKeepsTheLegacyDataAsTheSource) {
  struct Case {
    const char* name;
    int first, second, documents;
    const char* served;  // the origin of the data a complete migration serves
    std::function<void(FaultyFileLayer&)> inject;
    const char* reason;
  };
  const std::string copyName = "." + std::string(kStorageDirectoryName) + ".migration-copy";
  auto copyFails = [&](FaultyFileLayer& f) { f.failOn(Op::kCopyTree, copyName, ENOSPC); };
  const char* kFull = "injected: No space left on device";
  const Case cases[] = {
      {"only the second legacy directory", -1, 5, -1, "second", copyFails, kFull},
      {"only the first legacy directory", 5, -1, -1, "first", copyFails, kFull},
      {"both legacy directories", 6, 5, -1, "first", copyFails, kFull},
      {"legacy newer than the documents level", 7, -1, 6, "first", copyFails, kFull},
      {"legacy newer, the documents level not removable", 7, -1, 6, "first",
       [](FaultyFileLayer& f) { f.failOn(Op::kRename, std::string(kStorageDirectoryName), EIO); },
       "injected: Input/output error"},
      {"only the documents level", -1, -1, 3, "documents", copyFails, kFull},
      {"storage parent cannot be made", -1, -1, 3, "documents",
       [](FaultyFileLayer& f) { f.failOn(Op::kCreateDirectories, "com.example.app", EACCES); },
       "injected: Permission denied"},
  };
  const std::string kError = R"({"message":"Failed to migrate storage directory.%"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(temp_.path() / "Documents");
    fs::remove_all(temp_.path() / "Library");
    if (c.first >= 0) placeData(locations_.firstLegacyDirectory(), "first", c.first, base_);
    if (c.second >= 0) placeData(locations_.secondLegacyDirectory(), "second", c.second, base_);
    if (c.documents >= 0) placeData(locations_.documentsLevelDirectory(), "documents", c.documents, base_);
    std::string error = kError;
    error.replace(error.find('%'), 1, c.reason);
    const std::string data = R"([null,[["k",")" + std::string(c.served) + R"("],["long",")" +
                             std::string(1500, c.served[0]) + R"("]]])";

    auto files = std::make_shared<FaultyFileLayer>();
    c.inject(*files);
    for (int launch = 0; launch < 2; ++launch) {
      StringStorage storage = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
      EXPECT_TRUE(storage.migrationPending());
      EXPECT_EQ(testing::runOperation(storage, "multiGet", R"(["k","long"])"), "[[" + error + "],null]");
      EXPECT_EQ(testing::runOperation(storage, "multiSet", R"([["k","new"]])"), "[[" + error + "]]");
      EXPECT_EQ(testing::runOperation(storage, "multiMerge", R"([["k","{}"]])"), "[[" + error + "]]");
      EXPECT_EQ(testing::runOperation(storage, "multiRemove", R"(["k"])"), "[[" + error + "]]");
      EXPECT_EQ(testing::runOperation(storage, "getAllKeys"), "[" + error + ",null]");
      EXPECT_EQ(testing::runOperation(storage, "clear"), "[" + error + "]");
      EXPECT_FALSE(fs::exists(locations_.storageDirectory())) << "nothing may stand in the data's way";
    }
    {
      // Space freed while the application runs: the next call finishes the move.
      StringStorage storage = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
      files->clearFaults();
      EXPECT_EQ(testing::runOperation(storage, "multiGet", R"(["k","long"])"), data);
      EXPECT_FALSE(storage.migrationPending());
    }
    // And a later launch finds it in place.
    EXPECT_EQ(served(locations_), data);
    StringStorage later = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
    EXPECT_EQ(testing::runOperation(later, "multiGet", R"(["k","long"])"), data);
  }
}

// Data migrated from an earlier layout and then cleared stays cleared at the
// next start, even when no call came between the clear and the end of the
// process: the documents-level directory is never copied in again.
TEST_F(StringStorageMigrationTest, ClearedDataDoesNotComeBackFromTheDocumentsLevel) {
  placeData(locations_.documentsLevelDirectory(), "documents", 5, base_);
  auto files = std::make_shared<FaultyFileLayer>();
  {
    StringStorage storage = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
    ASSERT_EQ(testing::runOperation(storage, "getAllKeys").size(), std::string(R"([null,["k","long"]])").size());
    EXPECT_EQ(testing::runOperation(storage, "clear"), "[null]");
  }
  StringStorage next = StringStorage::forApplication(locations_, files, std::make_shared<SharedState>());
  EXPECT_EQ(testing::runOperation(next, "getAllKeys"), "[null,[]]");
  EXPECT_TRUE(fs::is_directory(locations_.documentsLevelDirectory()));
}

struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stopped") {}
};
int stopsLeft = -1;            // the hook stops the migration when this reaches 0
int shiftCopyTimes = 0;        // seconds added to a fresh copy's manifest time
void stopAtStep(MigrationStep step, const fs::path& directory) {
  if (step == MigrationStep::kCopied && shiftCopyTimes != 0) {
    // The copy made under the temporary name: give its manifest another time.
    const fs::path copy = directory.parent_path() / ("." + directory.filename().string() + ".migration-copy");
    const fs::path manifest = copy / kManifestFileName;
    fs::last_write_time(manifest, fs::last_write_time(manifest) + std::chrono::seconds(shiftCopyTimes));
  }
  if (stopsLeft-- == 0) throw Stop();
}

// A migration stopped between any two of its steps (as a kill would stop it),
// then run again from the start, ends with the same data as one that ran
// through, whatever times the copy gave its manifest.
TEST_F(StringStorageMigrationTest, StoppedAtAnyStepTheNextRunEndsWithTheData) {
  struct Case {
    const char* name;
    int first, second, documents;
  };
  const Case cases[] = {
      {"only a legacy directory", -1, 5, -1},
      {"both legacy directories", 6, 5, -1},
      {"legacy newer than the documents level", 7, -1, 6},
      {"legacy older than the documents level", 5, -1, 6},
      {"only the documents level", -1, -1, 3},
  };
  const MigrationStepHook previous = setMigrationStepHook(&stopAtStep);
  for (const Case& c : cases) {
    // The copy's times matter only where a destination exists beside the source.
    const std::vector<int> shifts = c.documents >= 0 && (c.first >= 0 || c.second >= 0)
                                        ? std::vector<int>{0, 3600, -3600}
                                        : std::vector<int>{0};
    for (const int shift : shifts) {
      std::string expected;
      for (int stopAt = -1;; ++stopAt) {
        SCOPED_TRACE(std::string(c.name) + ", copy time shifted by " + std::to_string(shift) + " s, stopped at step " +
                     std::to_string(stopAt));
        fs::remove_all(temp_.path() / "Documents");
        fs::remove_all(temp_.path() / "Library");
        if (c.first >= 0) placeData(locations_.firstLegacyDirectory(), "first", c.first, base_);
        if (c.second >= 0) placeData(locations_.secondLegacyDirectory(), "second", c.second, base_);
        if (c.documents >= 0) placeData(locations_.documentsLevelDirectory(), "documents", c.documents, base_);
        stopsLeft = stopAt;
        shiftCopyTimes = shift;
        bool stopped = false;
        try {
          migrateStorageDirectory(locations_, files_);
        } catch (const Stop&) {
          stopped = true;
        }
        if (stopAt == -1) {
          expected = served(locations_);  // the migration that ran through
          ASSERT_NE(expected, R"([null,[["k",null],["long",null]]])");
          continue;
        }
        if (!stopped) break;  // past the last step
        stopsLeft = -1;
        migrateStorageDirectory(locations_, files_);
        EXPECT_EQ(served(locations_), expected);
        for (const fs::path& dir : {locations_.documentsLevelDirectory(), locations_.storageDirectory()}) {
          EXPECT_FALSE(fs::exists(dir.parent_path() / ("." + dir.filename().string() + ".migration-copy")));
          EXPECT_FALSE(fs::exists(dir.parent_path() / ("." + dir.filename().string() + ".migration-removed")));
        }
      }
    }
  }
  setMigrationStepHook(previous);
}

// A partial copy left by a killed run is deleted, never taken for the data.
TEST_F(StringStorageMigrationTest, PartialCopyOfAnEarlierRunIsDeleted) {
  placeData(locations_.secondLegacyDirectory(), "second", 5, base_);
  const fs::path partial = locations_.documentsDirectory / ("." + std::string(kStorageDirectoryName) + ".migration-copy");
  writeFileText(partial / kManifestFileName, R"({"k":"partial"})");
  fs::last_write_time(partial / kManifestFileName, base_ + std::chrono::hours(2));
  migrateStorageDirectory(locations_, files_);
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_EQ(served(locations_), R"([null,[["k","second"],["long",")" + std::string(1500, 's') + R"("]]])");
}

// The real thing in short: a child process migrates a directory of many value
// files and is killed at a random moment within the time a whole migration
// takes; the next migration ends with every value.
// QUORVI_MIGRATION_KILL_ROUNDS sets the number of rounds (default 4).
TEST_F(StringStorageMigrationTest, KilledMigrationLosesNothing) {
  int rounds = 4;
  if (const char* env = std::getenv("QUORVI_MIGRATION_KILL_ROUNDS")) rounds = std::max(1, std::atoi(env));
  std::mt19937 random(20261216);
  constexpr int kValues = 40;
  auto valueOf = [](int i) { return std::string(2000, static_cast<char>('a' + i % 26)); };
  auto arrangeLegacy = [&](bool withOlderFirst) {
    fs::remove_all(temp_.path() / "Documents");
    fs::remove_all(temp_.path() / "Library");
    const fs::path legacy = locations_.secondLegacyDirectory();
    std::string manifest = "{";
    for (int i = 0; i < kValues; ++i) {
      writeFileText(legacy / valueFileName("v" + std::to_string(i)), valueOf(i));
      manifest += (i ? ",\"v" : "\"v") + std::to_string(i) + "\":null";
    }
    writeFileText(legacy / kManifestFileName, manifest + "}");
    if (withOlderFirst) {
      placeData(locations_.firstLegacyDirectory(), "first", -60, fs::last_write_time(legacy / kManifestFileName));
    }
  };
  // How long one whole migration takes here and now.
  arrangeLegacy(true);
  const auto started = std::chrono::steady_clock::now();
  {
    PosixFileLayer files;
    migrateStorageDirectory(locations_, files);
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  int killedEarly = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    arrangeLegacy(round % 2 == 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PosixFileLayer files;
      migrateStorageDirectory(locations_, files);
      ::_exit(0);
    }
    const auto limit = static_cast<int>(whole.count() * 5 / 4);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, limit)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++killedEarly;

    PosixFileLayer files;
    migrateStorageDirectory(locations_, files);
    StorageOptions options{locations_.storageDirectory(), BackupExclusion::kLeaveAlone,
                           std::make_shared<PosixFileLayer>(), std::make_shared<SharedState>()};
    StringStorage storage(std::move(options));
    for (int i = 0; i < kValues; i += 3) {
      const std::string key = "v" + std::to_string(i);
      EXPECT_EQ(testing::runOperation(storage, "multiGet", "[\"" + key + "\"]"),
                "[null,[[\"" + key + "\",\"" + valueOf(i) + "\"]]]");
    }
  }
  std::printf("a whole migration took %lld us; %d of %d were killed before they ended\n",
              static_cast<long long>(whole.count()), killedEarly, rounds);
}

}  // namespace
}  // namespace quorvi::stringstore
