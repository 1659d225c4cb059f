// Multi-process mode with real processes: appends are taken in incrementally,
// write-backs make the others reload, and concurrent writers lose nothing.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
using testing::readFile;
using testing::u32At;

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
  const auto before = mine->counters();
  EXPECT_EQ(mine->getString("second"), "2");
  EXPECT_EQ(mine->getString("first"), "1");
  EXPECT_EQ(mine->counters().cacheDrops, before.cacheDrops);  // no full reload
  EXPECT_EQ(mine->counters().appendedLoads, before.appendedLoads + 1);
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
  const auto before = mine->counters();
  EXPECT_THAT(mine->allKeys(), ::testing::ElementsAre("c"));
  EXPECT_EQ(mine->counters().cacheDrops, before.cacheDrops + 1);  // one full reload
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
    const auto before = mine->counters();
    for (int i = 0; i < appended; ++i) {
      ASSERT_EQ(mine->getString("t" + std::to_string(i)), std::string(100, 'a' + i % 26)) << i;
    }
    EXPECT_EQ(mine->counters().cacheDrops - before.cacheDrops, c.throughMapping ? 0u : 1u);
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

// Reads one byte from `fd`; false at end of file or on an error.
bool awaitByte(int fd) {
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

TEST_F(StoreTest, TrimCommitsANewSequenceBeforeItCutsTheFile) {
  // Another process maps the data file while it is long; then a trim that has
  // nothing left to rewrite (the trimming process wrote back just before)
  // cuts the file. The new sequence it commits first makes the other process
  // map the file again; under the old sequence it would append through its
  // long mapping past the new end of the file and die of SIGBUS.
  const std::string root = dir_.path();
  int toReader[2];
  int toTrimmer[2];
  ASSERT_EQ(::pipe(toReader), 0);
  ASSERT_EQ(::pipe(toTrimmer), 0);
  const pid_t trimmer = ::fork();
  if (trimmer == 0) {
    auto store = openStore(root, "trim", StoreMode::kMultiProcess);
    for (int i = 0; i < 200; ++i) {
      if (!store->setString("k" + std::to_string(i), std::string(100, 'a' + i % 26))) ::_exit(1);
    }
    std::vector<std::string> keys;
    for (int i = 2; i < 200; ++i) keys.push_back("k" + std::to_string(i));
    const std::vector<std::string_view> gone(keys.begin(), keys.end());
    if (!store->removeKeys(gone)) ::_exit(2);  // a write-back: nothing left for trim's compaction
    if (::write(toReader[1], "w", 1) != 1 || !awaitByte(toTrimmer[0])) ::_exit(3);
    store->trim();
    if (store->fileSize() >= 32768) ::_exit(4);
    ::_exit(::write(toReader[1], "t", 1) == 1 ? 0 : 5);
  }
  ASSERT_GT(trimmer, 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    auto store = openStore(root, "trim", StoreMode::kMultiProcess);
    if (!awaitByte(toReader[0])) ::_exit(11);
    if (store->count() != 2 || store->fileSize() < 32768) ::_exit(12);  // maps the long file
    if (::write(toTrimmer[1], "g", 1) != 1 || !awaitByte(toReader[0])) ::_exit(13);
    // Past the trimmed length.
    for (int i = 0; i < 100; ++i) {
      if (!store->setString("r" + std::to_string(i), std::string(100, 'r'))) ::_exit(14);
    }
    ::_exit(store->count() == 102 ? 0 : 15);
  }
  ASSERT_GT(reader, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(trimmer, &status, 0), trimmer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trimmer: " << status;
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_FALSE(WIFSIGNALED(status)) << "the reader died of signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader: " << status;
  for (int fd : {toReader[0], toReader[1], toTrimmer[0], toTrimmer[1]}) ::close(fd);
  EXPECT_EQ(runInChild([&root] {
              auto store = openStore(root, "trim", StoreMode::kMultiProcess);
              return store->count() == 102 && store->getString("r99") == std::string(100, 'r') ? 0 : 1;
            }),
            0);
}

// Whether /proc/locks lists a flock of `pid`: held (`blocked` false) or
// waited for (`blocked` true), of the kind "READ" or "WRITE". Empty when the
// kernel does not list locks.
std::optional<bool> listsFlock(pid_t pid, const char* kind, bool blocked) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  const std::string owner = std::string(" ") + kind + " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("FLOCK") == std::string::npos || line.find(owner) == std::string::npos) continue;
    if ((line.find("->") != std::string::npos) == blocked) return true;
  }
  return false;
}

TEST_F(StoreTest, AListingHoldsTheSharedLockWhileAnotherProcessClears) {
  // A lister of a large store is stopped while it holds the shared lock, and
  // another process clears (and so cuts) the store meanwhile. The listing must
  // keep the clear out until it is done: walking its keys after the clear would
  // read zeroed content (keys nobody wrote) or fault past the cut file.
  const std::string root = dir_.path();
  constexpr int kKeys = 60000;
  {
    auto store = open("big", StoreMode::kMultiProcess);
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(store->setString("key" + std::to_string(i), "v"));
  }
  int loaded[2];
  ASSERT_EQ(::pipe(loaded), 0);
  const pid_t lister = ::fork();
  if (lister == 0) {
    auto store = openStore(root, "big", StoreMode::kMultiProcess);
    if (store->count() != kKeys || ::write(loaded[1], "l", 1) != 1) ::_exit(22);
    for (int n = 0; n < 2000; ++n) {
      const std::vector<std::string> keys = store->allKeys();
      for (const std::string& key : keys) {
        if (!key.starts_with("key")) ::_exit(20);  // a key nobody wrote
      }
      if (!keys.empty() && keys.size() != kKeys) ::_exit(21);
      if (keys.empty()) ::_exit(0);  // the clear came between two listings
    }
    ::_exit(0);
  }
  ASSERT_GT(lister, 0);
  ASSERT_TRUE(awaitByte(loaded[0])) << "the lister did not load";
  ::close(loaded[0]);
  ::close(loaded[1]);
  for (;;) {
    const std::optional<bool> holds = listsFlock(lister, "READ", false);
    if (!holds) {
      ::kill(lister, SIGKILL);
      ::waitpid(lister, nullptr, 0);
      GTEST_SKIP() << "/proc/locks is not available";
    }
    if (*holds) {
      ::kill(lister, SIGSTOP);
      break;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(lister, &status, WNOHANG), 0) << "the lister ended before it was seen listing: " << status;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(lister, &status, WUNTRACED), lister);
  ASSERT_TRUE(WIFSTOPPED(status));
  const pid_t clearer = ::fork();
  if (clearer == 0) {
    auto store = openStore(root, "big", StoreMode::kMultiProcess);
    store->clearAll();
    ::_exit(store->count() == 0 ? 0 : 1);
  }
  ASSERT_GT(clearer, 0);
  // The clearer waits for the exclusive lock, or (when the lister was stopped
  // between two listings) clears at once.
  for (;;) {
    if (listsFlock(clearer, "WRITE", true).value_or(false)) break;
    if (::waitpid(clearer, &status, WNOHANG) == clearer) {
      ::kill(lister, SIGCONT);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "clearer: " << status;
      ASSERT_EQ(::waitpid(lister, &status, 0), lister);
      EXPECT_FALSE(WIFSIGNALED(status)) << "the lister died of signal " << WTERMSIG(status);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lister: " << status;
      return;
    }
  }
  ::kill(lister, SIGCONT);
  ASSERT_EQ(::waitpid(lister, &status, 0), lister);
  EXPECT_FALSE(WIFSIGNALED(status)) << "the lister died of signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "lister: " << status;
  ASSERT_EQ(::waitpid(clearer, &status, 0), clearer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "clearer: " << status;
}

TEST_F(StoreTest, AnOperationWhoseProcessLockCannotBeTakenFails) {
  // The meta file, which carries the lock, cannot be opened (a folder stands
  // at its path): no lock can be taken, and nothing may be written unlocked.
  std::filesystem::create_directories(metaPath("locked"));
  auto store = open("locked", StoreMode::kMultiProcess);
  EXPECT_FALSE(store->setString("k", "v"));
  EXPECT_FALSE(store->remove("k"));
  EXPECT_FALSE(store->contains("k"));
  EXPECT_TRUE(store->allKeys().empty());
  EXPECT_TRUE(capture_.sink().contains("the process lock on"));
  struct stat st {};
  ASSERT_EQ(::stat(dataPath("locked").c_str(), &st), 0);
  const std::vector<std::uint8_t> data = readFile(dataPath("locked"));
  EXPECT_EQ(u32At(data, 0), 0u) << "a write went ahead without the lock";
}


TEST_F(StoreTest, ADataFileCutUnderTheMappingByAnotherProgramIsLoadedAgain) {
  // Another program that does not keep to the locks cuts the data file while
  // this process has it mapped; the next operation must not touch the mapping
  // past the file's end (SIGBUS) but load the file as it now is. Each case
  // runs in a child so that a fault shows as its death.
  struct Case {
    const char* name;
    std::size_t pagesLeft;  // the file's length after the cut, in pages
    int operation;          // 0 read one key, 1 list the keys, 2 set a key
  };
  const Case cases[] = {
      {"cut to nothing, then a read", 0, 0},    {"cut to nothing, then a listing", 0, 1},
      {"cut to nothing, then a set", 0, 2},     {"cut to one page, then a read", 1, 0},
      {"cut to one page, then a listing", 1, 1}, {"cut to one page, then a set", 1, 2},
  };
  const std::size_t page = pageSize();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("cut-") + std::to_string(&c - cases);
    const std::string root = dir_.path();
    const std::string path = dataPath(id);
    const int result = runInChild([&] {
      auto store = openStore(root, id, StoreMode::kMultiProcess);
      // Values over several pages, the last key near the file's end.
      for (int i = 0; i < 8; ++i) {
        if (!store->setString("k" + std::to_string(i), std::string(3000, static_cast<char>('a' + i)))) return 2;
      }
      if (store->fileSize() < 4 * page) return 3;
      if (::truncate(path.c_str(), static_cast<off_t>(c.pagesLeft * page)) != 0) return 4;
      switch (c.operation) {
        case 0: (void)store->getString("k7"); break;
        case 1: (void)store->allKeys(); break;
        default: (void)store->setString("k7", "after the cut"); break;
      }
      // Whatever the content was, the store takes writes again and reads
      // them back.
      if (!store->setString("new", "value") || store->getString("new") != "value") return 5;
      return 0;
    });
    EXPECT_EQ(result, 0) << "-1: the process died (SIGBUS on the mapping past the file's end)";
  }
}

}  // namespace
}  // namespace quorvi::kvstore
