// The inspection against the store's own load (every fixture read both ways,
// and through a visit one value at a time, must show the same keys), and the
// paths that lost or exposed data: loads that discarded after another process
// wrote, write-back copies and cleared values left in the files, and a new
// encrypted store streaming under its key bytes.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvstore/store_inspection.h"
#include "kvstore/write_back_copy.h"
#include "util/log/log_sink.h"
#include "tests/kvstore/expiry_store.h"
#include "tests/kvstore/locking_writer.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

using testing::openStore;
using testing::putU32;
using testing::Race;
using testing::raceAgainstLockingWriter;
using testing::readFile;
using testing::runInChild;
using testing::StoreTest;
using testing::u32At;
using testing::writeExpiryStore;
using testing::writeFile;

using View = std::map<std::string, std::vector<std::uint8_t>>;

// What an application sees: every listed key whose value a read finds.
View storeView(StoreInstance& store) {
  View view;
  for (const std::string& key : store.allKeys()) {
    if (auto value = store.getRaw(key)) view[key] = *value;
  }
  return view;
}

View inspectedView(const StoreInspection& inspection) {
  View view;
  for (const auto& entry : inspection.entries) view[entry.key] = entry.value;
  return view;
}

std::vector<std::uint8_t> readIfThere(const std::string& path) {
  return std::filesystem::exists(path) ? readFile(path) : std::vector<std::uint8_t>{};
}

bool holds(const std::vector<std::uint8_t>& haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Ends the process the moment the store reports a bumped sequence: a full
// write-back then has its copy complete and marked, the data file rewritten,
// and the meta record not yet written.
class DieAtWriteBackCommit final : public log::Sink {
 public:
  void write(std::string_view line) override {
    if (line.find("increase sequence to") != std::string_view::npos) ::_exit(0);
  }
};

// Leaves store `id` with keys a to d and a write-back that removes b and c
// interrupted after its copy (run in a child, which the write-back ends).
int interruptWriteBack(const std::string& root, const std::string& id, std::optional<std::string> key,
                       const std::string& value) {
  return runInChild([&] {
    auto store = openStore(root, id, StoreMode::kSingleProcess, 0, key);
    for (const char* k : {"a", "b", "c", "d"}) {
      if (!store->setString(k, value + k)) return 2;
    }
    setLogThreshold(1);
    (void)log::setSink(std::make_shared<DieAtWriteBackCommit>());
    const std::string_view gone[] = {"b", "c"};
    (void)store->removeKeys(gone);
    return 3;  // the write-back did not run
  });
}

class LoadInspectionTest : public StoreTest {
 protected:
  [[nodiscard]] std::string root() const { return dir_.path(); }
};

struct FixtureRow {
  const char* name;
  std::function<void(const std::string& root, const std::string& id)> build;
  std::optional<std::string> key;  // given to the inspection and the store
  LoadOutcome outcome;
  bool writeBackCompleted = false;
  bool wrongKey = false;
  std::set<std::string> expired;
};

TEST_F(LoadInspectionTest, TheInspectionShowsWhatTheStoresOwnLoadKeeps) {
  const std::string right = "right-key";
  const std::vector<FixtureRow> rows = {
      {"plain, replaced and deleted records",
       [](const std::string& root, const std::string& id) {
         auto s = openStore(root, id);
         ASSERT_TRUE(s->setString("a", "alpha"));
         ASSERT_TRUE(s->setString("b", "beta"));
         ASSERT_TRUE(s->remove("b"));
         ASSERT_TRUE(s->setString("c", "gamma"));
       },
       std::nullopt, LoadOutcome::kVerified},
      {"expired keys",
       [](const std::string& root, const std::string& id) {
         writeExpiryStore(root, id,
                          {{"live", {0x01, 0, 0, 0, 0}},                 // never expires
                           {"dead", {0x01, 0x01, 0, 0, 0}},              // expired in 1970
                           {"later", {0x01, 0xff, 0xff, 0xff, 0xff}}});  // 2106
       },
       std::nullopt, LoadOutcome::kVerified, false, false, {"dead"}},
      {"a value shorter than its stamp",
       [](const std::string& root, const std::string& id) {
         writeExpiryStore(root, id, {{"short", {0x01, 0x02}}, {"live", {0x01, 0, 0, 0, 0}}});
       },
       std::nullopt, LoadOutcome::kVerified},
      {"pending write-back copy",
       [](const std::string& root, const std::string& id) {
         ASSERT_EQ(interruptWriteBack(root, id, std::nullopt, "v-"), 0);
       },
       std::nullopt, LoadOutcome::kVerified, true},
      {"pending write-back copy, encrypted",
       [right](const std::string& root, const std::string& id) {
         ASSERT_EQ(interruptWriteBack(root, id, right, "v-"), 0);
       },
       right, LoadOutcome::kVerified, true},
      {"damage after the last write-back",
       [](const std::string& root, const std::string& id) {
         {
           auto s = openStore(root, id);
           for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s->setString(k, k));
           const std::string_view gone[] = {"c", "x"};
           ASSERT_TRUE(s->removeKeys(gone));
           ASSERT_TRUE(s->setString("d", "delta"));
         }
         auto data = readFile(root + "/" + id);
         data[4 + u32At(data, 0) - 1] ^= 0xff;
         writeFile(root + "/" + id, data);
       },
       std::nullopt, LoadOutcome::kRecoveredByLastConfirmed},
      {"a crash between digest and length",
       [](const std::string& root, const std::string& id) {
         {
           auto s = openStore(root, id);
           ASSERT_TRUE(s->setString("a", "alpha"));
           ASSERT_TRUE(s->setString("b", "beta"));
         }
         auto meta = readFile(root + "/" + id + ".crc");
         putU32(meta, 28, u32At(readFile(root + "/" + id), 0) - 8);
         writeFile(root + "/" + id + ".crc", meta);
       },
       std::nullopt, LoadOutcome::kRecoveredByDataFileSize},
      {"nothing verifies",
       [](const std::string& root, const std::string& id) {
         {
           auto s = openStore(root, id);
           for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->setString("k" + std::to_string(i), std::string(40, 'x')));
         }
         auto data = readFile(root + "/" + id);
         data.resize(pageSize());
         writeFile(root + "/" + id, data);
       },
       std::nullopt, LoadOutcome::kDiscarded},
      {"encrypted, right key",
       [right](const std::string& root, const std::string& id) {
         auto s = openStore(root, id, StoreMode::kSingleProcess, 0, right);
         ASSERT_TRUE(s->setString("a", "alpha"));
         ASSERT_TRUE(s->setString("long", std::string(600, 'L')));  // a long value
       },
       right, LoadOutcome::kVerified},
      {"encrypted, wrong key",
       [right](const std::string& root, const std::string& id) {
         auto s = openStore(root, id, StoreMode::kSingleProcess, 0, right);
         ASSERT_TRUE(s->setString("a", "alpha"));
         ASSERT_TRUE(s->setString("b", "beta"));
       },
       std::string("wrong-key"), LoadOutcome::kVerified, false, true},
      {"encrypted, no key",
       [right](const std::string& root, const std::string& id) {
         auto s = openStore(root, id, StoreMode::kSingleProcess, 0, right);
         ASSERT_TRUE(s->setString("a", "alpha"));
         ASSERT_TRUE(s->setString("b", "beta"));
       },
       std::nullopt, LoadOutcome::kVerified, false, true},
  };
  int n = 0;
  for (const FixtureRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "r" + std::to_string(n++);
    ASSERT_NO_FATAL_FAILURE(row.build(root(), id));
    const std::string copyPath = dataPath(id) + kWriteBackSuffix;
    const auto data = readFile(dataPath(id));
    const auto meta = readFile(metaPath(id));
    const auto copy = readIfThere(copyPath);

    InspectOptions options;
    options.encryptionKey = row.key;
    std::string error;
    auto inspection = inspectStore(dataPath(id), options, &error);
    ASSERT_TRUE(inspection) << error;
    // The inspection loaded a private copy: the files are as they were.
    EXPECT_EQ(readFile(dataPath(id)), data);
    EXPECT_EQ(readFile(metaPath(id)), meta);
    EXPECT_EQ(readIfThere(copyPath), copy);

    EXPECT_EQ(inspection->outcome, row.outcome) << describe(inspection->outcome);
    EXPECT_EQ(inspection->writeBackCompleted, row.writeBackCompleted);
    EXPECT_EQ(inspection->wrongKey, row.wrongKey) << inspection->decodeError;
    EXPECT_EQ(inspection->encrypted, row.key.has_value());
    std::set<std::string> expired;
    for (const auto& entry : inspection->expiredEntries) {
      expired.insert(entry.key);
      EXPECT_NE(entry.expiresAt, 0u);
    }
    EXPECT_EQ(expired, row.expired);
    EXPECT_GE(inspection->recordsInFile, inspection->recordsLoaded);
    EXPECT_GE(inspection->recordsLoaded, inspection->entries.size() + inspection->expiredEntries.size());
    EXPECT_LE(inspection->liveBytes + inspection->deadBytes + inspection->freeBytes, readFile(dataPath(id)).size());

    // Without values, the inspection is the same but for the values: the keys,
    // expire stamps, record counts and byte counts the writing commands and
    // the verify report decide on.
    InspectOptions keysOnly = options;
    keysOnly.withValues = false;
    auto counted = inspectStore(dataPath(id), keysOnly, &error);
    ASSERT_TRUE(counted) << error;
    const auto keysAndStamps = [](const std::vector<InspectedEntry>& entries) {
      std::vector<std::pair<std::string, std::uint32_t>> listed;
      for (const auto& entry : entries) listed.emplace_back(entry.key, entry.expiresAt);
      return listed;
    };
    for (const auto* entries : {&counted->entries, &counted->expiredEntries}) {
      for (const auto& entry : *entries) EXPECT_TRUE(entry.value.empty()) << entry.key;
    }
    EXPECT_EQ(keysAndStamps(counted->entries), keysAndStamps(inspection->entries));
    EXPECT_EQ(keysAndStamps(counted->expiredEntries), keysAndStamps(inspection->expiredEntries));
    EXPECT_EQ(counted->outcome, inspection->outcome);
    EXPECT_EQ(counted->decodeFailed, inspection->decodeFailed);
    EXPECT_EQ(counted->recordsInFile, inspection->recordsInFile);
    EXPECT_EQ(counted->recordsLoaded, inspection->recordsLoaded);
    EXPECT_EQ(counted->liveBytes, inspection->liveBytes);
    EXPECT_EQ(counted->deadBytes, inspection->deadBytes);
    EXPECT_EQ(counted->freeBytes, inspection->freeBytes);

    // A visit lists the same keys without their values and reads each live
    // value as the inspection holds it; the files stay as they were.
    View visited;
    std::set<std::string> visitedExpired;
    const bool visitedAll = visitStore(
        dataPath(id), options,
        [&](const StoreInspection& keys, const ValueReader& read) {
          EXPECT_EQ(keys.outcome, inspection->outcome);
          EXPECT_EQ(keys.recordsLoaded, inspection->recordsLoaded);
          EXPECT_EQ(keys.decodeFailed, inspection->decodeFailed);
          for (const auto& entry : keys.entries) {
            EXPECT_TRUE(entry.value.empty()) << entry.key;
            if (auto value = read(entry.key)) visited[entry.key] = *value;
          }
          for (const auto& entry : keys.expiredEntries) {
            visitedExpired.insert(entry.key);
            EXPECT_FALSE(read(entry.key)) << "an expired key reads as missing: " << entry.key;
          }
        },
        &error);
    ASSERT_TRUE(visitedAll) << error;
    EXPECT_EQ(visited, inspectedView(*inspection));
    EXPECT_EQ(visitedExpired, expired);
    EXPECT_EQ(readFile(dataPath(id)), data);
    EXPECT_EQ(readFile(metaPath(id)), meta);
    EXPECT_EQ(readIfThere(copyPath), copy);

    auto store = openStore(root(), id, StoreMode::kSingleProcess, 0, row.key);
    EXPECT_EQ(inspectedView(*inspection), storeView(*store.store));
    if (row.writeBackCompleted) {
      EXPECT_EQ(readIfThere(copyPath).size(), 0u);  // the store finished it too
    }
  }
}

TEST_F(LoadInspectionTest, RecordCountsAndByteSharesOfAPlainStore) {
  {
    auto s = open("counts");
    ASSERT_TRUE(s->setString("a", "alpha"));  // record 01 61 06 05 'alpha': 9 bytes
    ASSERT_TRUE(s->setString("b", "beta!"));  // 9 bytes, replaced below
    ASSERT_TRUE(s->remove("b"));              // 01 62 00: 3 bytes
    ASSERT_TRUE(s->setString("c", "gamma"));  // 9 bytes
  }
  auto inspection = inspectStore(dataPath("counts"), {});
  ASSERT_TRUE(inspection);
  EXPECT_EQ(inspection->loadedSize, 4u + 9 + 9 + 3 + 9);
  EXPECT_EQ(inspection->recordsInFile, 4u);
  EXPECT_EQ(inspection->recordsLoaded, 2u);
  EXPECT_EQ(inspection->liveBytes, 18u);
  EXPECT_EQ(inspection->deadBytes, 12u);
  EXPECT_EQ(inspection->freeBytes, pageSize() - 4 - inspection->loadedSize);
  EXPECT_DOUBLE_EQ(inspection->reclaimableShare(), 12.0 / 30.0);
}

// A file of the store that is there but cannot be read (here: a folder in its
// place) fails the inspection with its path, instead of showing a copy with
// bytes missing as a damaged store.
TEST_F(LoadInspectionTest, AFileThatCannotBeReadFailsTheInspection) {
  const char* const suffixes[] = {format::kMetaSuffix, kWriteBackSuffix};
  for (const char* suffix : suffixes) {
    SCOPED_TRACE(suffix);
    const std::string id = std::string("unreadable") + (suffix[0] == '.' ? "meta" : "copy");
    {
      auto s = open(id);
      ASSERT_TRUE(s->setString("a", "alpha"));
    }
    const std::string path = dataPath(id) + suffix;
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
    std::string error;
    EXPECT_FALSE(inspectStore(dataPath(id), {}, &error));
    EXPECT_EQ(error, "cannot read " + path + ": Is a directory");
  }
}

// --- loss paths ------------------------------------------------------------------

TEST_F(LoadInspectionTest, ALoadThatDiscardsLooksAgainOnceItHoldsTheExclusiveLock) {
  {
    auto s = open("d", StoreMode::kMultiProcess);
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(s->setString("k" + std::to_string(i), std::string(40, 'x')));
  }
  auto data = readFile(dataPath("d"));
  data.resize(pageSize());  // nothing verifies: a load discards
  writeFile(dataPath("d"), data);
  auto mine = open("d", StoreMode::kMultiProcess);  // not loaded yet
  if (raceAgainstLockingWriter(root(), "d", "y", [&] { (void)mine->count(); }) == Race::kLocksNotListed) {
    GTEST_SKIP() << "/proc/locks is not available";
  }
  // The other process discarded first and wrote; this load must not discard
  // its record again.
  EXPECT_EQ(mine->getString("y"), "fresh");
  auto fresh = open("d", StoreMode::kMultiProcess);
  EXPECT_EQ(fresh->getString("y"), "fresh");
}

TEST_F(LoadInspectionTest, ALoadCommitsRecoveredContentOnlyUnderTheExclusiveLock) {
  // Content that verifies only at another length than the meta file records:
  // the load that recovers it writes that length. Another process holds the
  // shared lock meanwhile, and once the load waits for the exclusive lock it
  // recovers the store itself and writes a record; the waiting load must take
  // that state, not commit what it validated before.
  struct Damage {
    const char* name;
    std::function<void(const std::string& id)> make;
  };
  const Damage damages[] = {
      {"a crash between digest and length (data file header)",
       [this](const std::string& id) {
         {
           auto s = open(id);
           ASSERT_TRUE(s->setString("a", "alpha"));
           ASSERT_TRUE(s->setString("b", "beta"));
         }
         auto meta = readFile(dataPath(id) + ".crc");
         putU32(meta, 28, u32At(readFile(dataPath(id)), 0) - 8);
         writeFile(dataPath(id) + ".crc", meta);
       }},
      {"damage after the last write-back (last confirmed pair)",
       [this](const std::string& id) {
         {
           auto s = open(id);
           for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s->setString(k, k == std::string("a") ? "alpha" : k));
           const std::string_view gone[] = {"c", "x"};
           ASSERT_TRUE(s->removeKeys(gone));
           ASSERT_TRUE(s->setString("d", "delta"));
         }
         auto data = readFile(dataPath(id));
         data[4 + u32At(data, 0) - 1] ^= 0xff;
         writeFile(dataPath(id), data);
       }},
  };
  int n = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const std::string id = "recovered" + std::to_string(n++);
    damage.make(id);
    auto mine = open(id, StoreMode::kMultiProcess);  // not loaded yet
    if (raceAgainstLockingWriter(root(), id, "y", [&] { (void)mine->count(); }) == Race::kLocksNotListed) {
      GTEST_SKIP() << "/proc/locks is not available";
    }
    EXPECT_EQ(mine->loadReport().outcome, LoadOutcome::kVerified) << "the load kept its own recovery";
    EXPECT_EQ(mine->getString("y"), "fresh");
    EXPECT_EQ(mine->getString("a"), "alpha");
    auto fresh = open(id, StoreMode::kMultiProcess);
    EXPECT_EQ(fresh->getString("y"), "fresh");
    EXPECT_EQ(fresh->getString("a"), "alpha");
  }
}

TEST_F(LoadInspectionTest, NoCopyOfTheContentOutlivesItsWriteBack) {
  for (const std::optional<std::string>& key : {std::optional<std::string>{}, std::optional<std::string>("k3y")}) {
    SCOPED_TRACE(key ? "encrypted" : "plain");
    const std::string id = key ? "wb-enc" : "wb";
    auto s = openStore(root(), id, StoreMode::kSingleProcess, 0, key);
    for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(s->setString(k, std::string("secret-") + k));
    const std::string_view gone[] = {"b", "c"};
    ASSERT_TRUE(s->removeKeys(gone));  // a full write-back through the copy
    const auto copy = readIfThere(dataPath(id) + kWriteBackSuffix);
    EXPECT_TRUE(std::all_of(copy.begin(), copy.end(), [](std::uint8_t b) { return b == 0; }));
    ASSERT_TRUE(s->setString("solo", "x"));
    EXPECT_EQ(s->getString("a"), "secret-a");
  }
}

TEST_F(LoadInspectionTest, AnEncryptedWriteBackCopyHoldsOnlyEncipheredBytes) {
  ASSERT_EQ(interruptWriteBack(root(), "enc", std::string("k3y"), "SECRET-VALUE-"), 0);
  const auto copy = readIfThere(dataPath("enc") + kWriteBackSuffix);
  ASSERT_GT(copy.size(), 4u);
  ASSERT_EQ(u32At(copy, 0), kWriteBackMagic);  // the write-back stopped with its copy complete
  EXPECT_FALSE(holds(copy, "SECRET-VALUE-"));
  auto s = openStore(root(), "enc", StoreMode::kSingleProcess, 0, std::string("k3y"));
  EXPECT_EQ(s->getString("a"), "SECRET-VALUE-a");
  EXPECT_EQ(s->getString("b"), std::nullopt);
}

TEST_F(LoadInspectionTest, ClearAllLeavesNoByteOfAClearedValueInAnyFile) {
  // Both a completed write-back and one a crash left behind precede the clear.
  ASSERT_EQ(interruptWriteBack(root(), "c", std::nullopt, "SECRET-VALUE-"), 0);
  {
    auto s = open("c");
    EXPECT_EQ(s->getString("a"), "SECRET-VALUE-a");
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s->setString("k" + std::to_string(i), "SECRET-VALUE-k"));
    const std::string_view gone[] = {"k1", "k2"};
    ASSERT_TRUE(s->removeKeys(gone));
    s->clearAll();
    EXPECT_TRUE(s->allKeys().empty());
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root())) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_FALSE(holds(readFile(entry.path().string()), "SECRET-VALUE-"));
  }
  auto s = open("c");
  EXPECT_TRUE(s->allKeys().empty());
  ASSERT_TRUE(s->setString("after", "clear"));
  EXPECT_EQ(open("c")->getString("after"), "clear");
}

TEST_F(LoadInspectionTest, ANewEncryptedStoreGetsAVectorOfItsOwnAtItsFirstLoad) {
  const std::string key = "k3y";
  {
    auto s = openStore(root(), "n", StoreMode::kSingleProcess, 0, key);
    EXPECT_EQ(s->count(), 0u);
    const MetaRecord meta = s->metaRecord();
    EXPECT_EQ(meta.version, 4u);
    EXPECT_NE(meta.iv, CipherBlock{});
    const auto onDisk = readFile(metaPath("n"));
    EXPECT_EQ(u32At(onDisk, 4), 4u);
    ASSERT_TRUE(s->setString("a", "alpha"));
  }
  auto s = openStore(root(), "n", StoreMode::kSingleProcess, 0, key);
  EXPECT_EQ(s->getString("a"), "alpha");
}


// Lines of this process's memory map that name `path`.
std::vector<std::string> mappingsOf(const std::string& given) {
  const std::string path = std::filesystem::weakly_canonical(given).string();
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      found.push_back(line);
    }
  }
  return found;
}

// One value read in place: what the store reads, or nothing when the store
// does not load as it is; the files stay as they were, and once the read is
// over nothing of the store stays mapped.
TEST_F(LoadInspectionTest, AValueReadInPlaceLeavesNothingMapped) {
  const std::string right = "0123456789abcdef";
  struct Row {
    const char* name;
    std::optional<std::string> storeKey;  // the store is written with it
    std::optional<std::string> readKey;   // and read with this one
    const char* key;
    bool damage;  // a flipped content byte
    bool found;
  } rows[] = {
      {"plain", std::nullopt, std::nullopt, "long", false, true},
      {"plain, missing key", std::nullopt, std::nullopt, "nope", false, false},
      {"plain, damaged", std::nullopt, std::nullopt, "long", true, false},
      {"encrypted, right key", right, right, "long", false, true},
      {"encrypted, wrong key", right, std::string("fedcba9876543210"), "long", false, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "in-place" + std::to_string(n++);
    std::optional<std::vector<std::uint8_t>> stored;
    {
      auto s = openStore(root(), id, StoreMode::kSingleProcess, 0, row.storeKey);
      ASSERT_TRUE(s->setString("a", "alpha"));
      ASSERT_TRUE(s->setString("long", std::string(9000, 'L')));
      stored = s->getRaw("long");
      EXPECT_FALSE(mappingsOf(dataPath(id)).empty()) << "an open store shows in the map";
    }
    ASSERT_TRUE(stored);
    if (row.damage) {
      auto data = readFile(dataPath(id));
      data[8] ^= 0xff;
      writeFile(dataPath(id), data);
    }
    const auto data = readFile(dataPath(id));
    const auto meta = readFile(metaPath(id));
    ASSERT_TRUE(mappingsOf(dataPath(id)).empty());

    const auto value = readValueInPlace(dataPath(id), row.readKey, row.key);
    if (row.found) {
      EXPECT_EQ(value, stored);
    } else {
      EXPECT_FALSE(value);
    }
    EXPECT_THAT(mappingsOf(dataPath(id)), ::testing::IsEmpty());
    EXPECT_THAT(mappingsOf(metaPath(id)), ::testing::IsEmpty());
    EXPECT_EQ(readFile(dataPath(id)), data);
    EXPECT_EQ(readFile(metaPath(id)), meta);
  }
}

}  // namespace
}  // namespace quorvi::kvstore
