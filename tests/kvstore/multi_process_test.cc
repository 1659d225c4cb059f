// Multi-process mode with real processes: appends are taken in incrementally,
// write-backs make the others reload, and concurrent writers lose nothing.

#include <sys/stat.h>
#include <unistd.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kvstore/mapped_file.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

using testing::openStore;
using testing::runTwoWriters;
using testing::runInChild;
using testing::StoreTest;

TEST_F(StoreTest, AnotherProcessAppendIsTakenInIncrementally) {
  auto mine = open("mp", StoreMode::kMultiProcess);
  ASSERT_TRUE(mine->setString("first", "1"));
  ASSERT_EQ(mine->count(), 1u);
  const std::string root = dir_.path();
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openStore(root, "mp", StoreMode::kMultiProcess);
              if (theirs->getString("first") != "1") return 2;
              return theirs->setString("second", "2") ? 0 : 3;
            }),
            0);
  capture_.sink().clear();
  EXPECT_EQ(mine->getString("second"), "2");
  EXPECT_EQ(mine->getString("first"), "1");
  EXPECT_FALSE(capture_.sink().contains("clearMemoryCache"));  // no full reload
  EXPECT_FALSE(capture_.sink().contains("oldSeq"));
  // The incremental load left the writer at the true end: our next append is
  // seen whole by a third process.
  ASSERT_TRUE(mine->setString("third", "3"));
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openStore(root, "mp", StoreMode::kMultiProcess);
              return theirs->count() == 3 && theirs->getString("third") == "3" ? 0 : 1;
            }),
            0);
}

TEST_F(StoreTest, AnotherProcessWriteBackMakesUsReloadEverything) {
  auto mine = open("mp", StoreMode::kMultiProcess);
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(mine->setString(k, k));
  const std::string root = dir_.path();
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openStore(root, "mp", StoreMode::kMultiProcess);
              const std::string_view gone[] = {"a", "b"};
              return theirs->removeKeys(gone) ? 0 : 1;
            }),
            0);
  capture_.sink().clear();
  EXPECT_THAT(mine->allKeys(), ::testing::ElementsAre("c"));
  EXPECT_TRUE(capture_.sink().contains("[mp] oldSeq"));
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openStore(root, "mp", StoreMode::kMultiProcess);
              theirs->clearAll();
              return theirs->setString("after", "clear") ? 0 : 1;
            }),
            0);
  EXPECT_THAT(mine->allKeys(), ::testing::ElementsAre("after"));
}

TEST_F(StoreTest, AStoreOpenedBeforeAnotherProcessGrewTheFileLosesNothing) {
  // Opening maps the data file at its current size; the first operation comes
  // after another process has grown it.
  auto mine = open("mp", StoreMode::kMultiProcess);
  const std::string root = dir_.path();
  ASSERT_EQ(runInChild([&root] {
              auto theirs = openStore(root, "mp", StoreMode::kMultiProcess);
              for (int i = 0; i < 300; ++i) {
                if (!theirs->setString("k" + std::to_string(i), std::string(40, 'v'))) return 1;
              }
              return 0;
            }),
            0);
  ASSERT_TRUE(mine->setString("mine", "m"));
  EXPECT_EQ(mine->count(), 301u);
  auto fresh = open("mp", StoreMode::kMultiProcess);
  EXPECT_EQ(fresh->count(), 301u);
  EXPECT_EQ(fresh->getString("k0"), std::string(40, 'v'));
}

TEST_F(StoreTest, AppendsReadThroughAMappingShorterThanTheFile) {
  // Another process lengthened the data file under the same sequence (as one
  // that finishes an interrupted write-back may), then appended. Records that
  // end inside our older, shorter mapping are read through it; records that
  // reach past it make us map the file again. Either way our later growth
  // must not cut the longer file, and nothing is lost.
  struct Case {
    const char* name;
    int appended;         // records of ~110 bytes another process appends
    bool throughMapping;  // their end lies inside our one-page mapping
  };
  const Case cases[] = {{"one record", 1, true}, {"past our mapping", 60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("grown-") + std::to_string(c.appended);
    auto mine = open(id, StoreMode::kMultiProcess);
    ASSERT_TRUE(mine->setString("mine0", "m"));
    const std::size_t page = pageSize();
    ASSERT_EQ(mine->fileSize(), page);
    const std::string dataPath = mine->dataPath();
    ASSERT_EQ(::truncate(dataPath.c_str(), static_cast<off_t>(4 * page)), 0);
    const std::string root = dir_.path();
    const int appended = c.appended;
    ASSERT_EQ(runInChild([&root, &id, appended] {
                auto theirs = openStore(root, id, StoreMode::kMultiProcess);
                for (int i = 0; i < appended; ++i) {
                  if (!theirs->setString("t" + std::to_string(i), std::string(100, 'a' + i % 26))) return 1;
                }
                return 0;
              }),
              0);
    capture_.sink().clear();
    for (int i = 0; i < appended; ++i) {
      ASSERT_EQ(mine->getString("t" + std::to_string(i)), std::string(100, 'a' + i % 26)) << i;
    }
    EXPECT_EQ(capture_.sink().contains("clearMemoryCache"), !c.throughMapping);
    EXPECT_EQ(capture_.sink().contains("file size has changed"), !c.throughMapping);
    // Grow from our view of the file: the file keeps at least its length.
    for (int i = 1; i < 80; ++i) ASSERT_TRUE(mine->setString("mine" + std::to_string(i), std::string(90, 'm')));
    struct stat st {};
    ASSERT_EQ(::stat(dataPath.c_str(), &st), 0);
    EXPECT_GE(static_cast<std::size_t>(st.st_size), 4 * page);
    ASSERT_EQ(runInChild([&root, &id, appended] {
                auto fresh = openStore(root, id, StoreMode::kMultiProcess);
                if (fresh->count() != static_cast<std::size_t>(appended) + 80) return 1;
                if (fresh->getString("mine0") != "m" || fresh->getString("mine79") != std::string(90, 'm')) return 2;
                for (int i = 0; i < appended; ++i) {
                  if (fresh->getString("t" + std::to_string(i)) != std::string(100, 'a' + i % 26)) return 3;
                }
                return 0;
              }),
              0);
  }
}

TEST_F(StoreTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  const std::string root = dir_.path();
  ASSERT_TRUE(runTwoWriters([&root](const std::string& prefix) {
    auto store = openStore(root, "shared", StoreMode::kMultiProcess);
    for (int i = 0; i < 300; ++i) {
      if (!store->setString(prefix + std::to_string(i), std::string(20 + i % 50, 'v'))) return 1;
      if (i % 50 == 0) store->trim();
    }
    return 0;
  }));
  auto reader = open("shared", StoreMode::kMultiProcess);
  EXPECT_EQ(reader->count(), 600u);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(reader->getString("p" + std::to_string(i)), std::string(20 + i % 50, 'v')) << i;
    ASSERT_EQ(reader->getString("q" + std::to_string(i)), std::string(20 + i % 50, 'v')) << i;
  }
}

}  // namespace
}  // namespace quorvi::kvstore
