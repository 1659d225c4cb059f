// A full write-back interrupted at each point: the write-back copy beside the
// data file lets the next load finish it, and a copy that does not belong to
// the store is dropped without harm.

#include "kvstore/write_back_copy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore::testing {
namespace {

class WriteBackCopyTest : public StoreTest {
 protected:
  // Files of the store before (`before*`) and after (`after*`) removing two of
  // its keys, which rewrites the content in place.
  void SetUp() override {
    StoreTest::SetUp();
    {
      auto store = open();
      for (int i = 0; i < 8; ++i) {
        const std::string key = "key" + std::to_string(i);
        ASSERT_TRUE(store->setString(key, key + std::string(50 + 40 * static_cast<std::size_t>(i), 'x')));
      }
      beforeValues_ = readValues(*store.store);
      store->sync(true);
      beforeData_ = readFile(dataPath());
      beforeMeta_ = readFile(metaPath());
      const std::string_view gone[] = {"key1", "key4"};
      ASSERT_TRUE(store->removeKeys(gone));
      afterValues_ = readValues(*store.store);
      afterData_ = readFile(dataPath());
      afterMeta_ = readFile(metaPath());
    }
    bool present = true;
    EXPECT_FALSE(readWriteBackCopy(Env::posix(), copyPath(), present).has_value());
    ASSERT_FALSE(present) << "a finished write-back leaves a discarded copy file";
    afterSize_ = u32At(afterData_, 0);
    afterRecord_ = decodeMetaRecord(std::span<const std::uint8_t, format::kMetaRecordSize>(afterMeta_.data(), 112));
  }

  [[nodiscard]] std::string copyPath() const { return dataPath() + kWriteBackSuffix; }
  void writeCopy(const MetaRecord& meta) {
    const std::span<const std::uint8_t> content(afterData_.data() + 4, afterSize_);
    ASSERT_TRUE(writeWriteBackCopy(Env::posix(), copyPath(), content, meta, false));
  }

  Values beforeValues_, afterValues_;
  std::vector<std::uint8_t> beforeData_, beforeMeta_, afterData_, afterMeta_;
  std::uint32_t afterSize_ = 0;
  MetaRecord afterRecord_;
};

TEST_F(WriteBackCopyTest, ALoadFinishesOrDropsTheCopyAtEveryPointOfTheWriteBack) {
  // The write-back writes its copy, then sets the mark, then rewrites the
  // content, then commits the meta record, then discards the copy and clears
  // the mark. A copy is applied only to content under the mark that no longer
  // verifies, and only when it belongs to the sequence the meta file holds or
  // the one after it.
  enum class Content { kUntouched, kHalfCopied, kCopied };  // new content bytes in the data file
  enum class Copy { kNone, kComplete, kCutShort };            // the write-back copy on disk
  // What the load finds: the content before or after the write-back, or
  // nothing, when torn content that no copy repairs is discarded.
  enum class Loads { kBefore, kAfter, kDiscarded };
  struct Case {
    const char* name;
    Content content;
    bool metaWritten;  // the new meta record is in place
    Copy copy;
    int copySequence;  // the copy's sequence relative to the write-back's
    bool marked;       // the meta file carries the write-back mark
    Loads loads;
  };
  const Case cases[] = {
      {"copy cut short, data file untouched", Content::kUntouched, false, Copy::kCutShort, 0, false, Loads::kBefore},
      {"copy written, not yet marked", Content::kUntouched, false, Copy::kComplete, 0, false, Loads::kBefore},
      {"copy written and marked, data file untouched", Content::kUntouched, false, Copy::kComplete, 0, true,
       Loads::kBefore},
      {"new content half copied", Content::kHalfCopied, false, Copy::kComplete, 0, true, Loads::kAfter},
      {"new content copied, meta not yet", Content::kCopied, false, Copy::kComplete, 0, true, Loads::kAfter},
      {"meta written, copy not yet removed", Content::kCopied, true, Copy::kComplete, 0, true, Loads::kAfter},
      {"meta written, mark cleared, copy not yet removed", Content::kCopied, true, Copy::kComplete, 0, false,
       Loads::kAfter},
      {"stale copy of a later sequence", Content::kHalfCopied, false, Copy::kComplete, 5, true, Loads::kDiscarded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = beforeData_;
    const std::size_t content = c.content == Content::kUntouched    ? 0
                                : c.content == Content::kHalfCopied ? afterSize_ / 2
                                                                    : afterSize_;
    std::copy_n(afterData_.begin() + 4, content, data.begin() + 4);
    if (c.metaWritten) putU32(data, 0, afterSize_);
    writeFile(dataPath(), data);
    std::vector<std::uint8_t> meta = c.metaWritten ? afterMeta_ : beforeMeta_;
    putU32(meta, kWriteBackMarkerOffset, c.marked ? 1 : 0);
    writeFile(metaPath(), meta);
    std::filesystem::remove(copyPath());
    MetaRecord copyMeta = afterRecord_;
    copyMeta.sequence += static_cast<std::uint32_t>(c.copySequence);
    if (c.copy != Copy::kNone) writeCopy(copyMeta);
    if (c.copy == Copy::kCutShort) {
      std::filesystem::resize_file(copyPath(), std::filesystem::file_size(copyPath()) - 7);
    }
    auto store = open();
    if (c.loads == Loads::kDiscarded) {
      EXPECT_TRUE(readValues(*store.store).empty());
    } else {
      const bool after = c.loads == Loads::kAfter;
      EXPECT_EQ(readValues(*store.store), after ? afterValues_ : beforeValues_);
      EXPECT_EQ(store->metaRecord().sequence, afterRecord_.sequence - (after ? 0 : 1));
    }
    EXPECT_FALSE(store->writesRefused());
    EXPECT_FALSE(std::filesystem::exists(copyPath())) << "the copy is removed once handled";
    EXPECT_EQ(u32At(readFile(metaPath()), kWriteBackMarkerOffset), 0u);
  }
}

TEST_F(WriteBackCopyTest, ACopyOfAnOlderSequenceIsDroppedEvenWhenTheContentIsDamaged) {
  // The store is one write-back past the copy's content and has taken an
  // append since, whose bytes are damaged: the load must recover through the
  // last confirmed pair, not bring back the older content from the copy.
  writeFile(dataPath(), afterData_);
  writeFile(metaPath(), afterMeta_);
  {
    auto store = open();
    ASSERT_TRUE(store->setString("late", "appended after the write-back"));
  }
  std::vector<std::uint8_t> data = readFile(dataPath());
  const std::uint32_t size = u32At(data, 0);
  ASSERT_GT(size, afterSize_);
  data[4 + size - 3] ^= 0x55;  // inside the appended record
  writeFile(dataPath(), data);
  std::vector<std::uint8_t> meta = readFile(metaPath());
  putU32(meta, kWriteBackMarkerOffset, 1);
  writeFile(metaPath(), meta);
  MetaRecord older = decodeMetaRecord(std::span<const std::uint8_t, format::kMetaRecordSize>(beforeMeta_.data(), 112));
  ASSERT_EQ(older.sequence + 1, afterRecord_.sequence);
  const std::span<const std::uint8_t> olderContent(beforeData_.data() + 4, u32At(beforeData_, 0));
  ASSERT_TRUE(writeWriteBackCopy(Env::posix(), copyPath(), olderContent, older, false));
  auto store = open();
  EXPECT_EQ(readValues(*store.store), afterValues_);
  EXPECT_EQ(store->loadReport().outcome, LoadOutcome::kRecoveredByLastConfirmed);
  EXPECT_EQ(store->metaRecord().sequence, afterRecord_.sequence);
  EXPECT_FALSE(std::filesystem::exists(copyPath()));
}

TEST_F(WriteBackCopyTest, ACopyThatCannotBeReadIsKeptAndTheLoadFails) {
  // Half the new content over the old, old meta, the mark set: only the copy
  // holds the content. A copy that cannot be read (here a folder where the
  // file should be: open works, every read fails) must not be taken for one
  // cut short, which would discard the torn content.
  std::vector<std::uint8_t> data = beforeData_;
  std::copy_n(afterData_.begin() + 4, afterSize_ / 2, data.begin() + 4);
  writeFile(dataPath(), data);
  std::vector<std::uint8_t> meta = beforeMeta_;
  putU32(meta, kWriteBackMarkerOffset, 1);
  writeFile(metaPath(), meta);
  std::filesystem::remove(copyPath());
  std::filesystem::create_directory(copyPath());
  {
    auto store = open();
    EXPECT_TRUE(readValues(*store.store).empty());
    EXPECT_FALSE(store->setString("new", "value")) << "a write into a store that did not load";
    const LoadReport report = store->loadReport();
    EXPECT_TRUE(report.failed);
    EXPECT_TRUE(capture_.sink().contains("cannot be read; it is kept and the load fails"));
  }
  EXPECT_EQ(readFile(dataPath()), data) << "the torn content was touched";
  EXPECT_EQ(readFile(metaPath()), meta) << "the meta file was touched";
  // Once the copy reads, the next load finishes the write-back.
  std::filesystem::remove(copyPath());
  writeCopy(afterRecord_);
  auto store = open();
  EXPECT_EQ(readValues(*store.store), afterValues_);
  EXPECT_FALSE(std::filesystem::exists(copyPath()));
}

TEST_F(WriteBackCopyTest, WithoutTheCopyATornWriteBackWouldBeDiscarded) {
  // The fault the copy exists for: half the new content over the old, old meta.
  std::vector<std::uint8_t> data = beforeData_;
  std::copy_n(afterData_.begin() + 4, afterSize_ / 2, data.begin() + 4);
  writeFile(dataPath(), data);
  writeFile(metaPath(), beforeMeta_);
  auto store = open();
  EXPECT_TRUE(readValues(*store.store).empty());
}

TEST_F(WriteBackCopyTest, ACopyThatOutlivedItsCommitIsDroppedAndLaterAppendsKept) {
  // The removal of a copy is not flushed: after a power loss it can reappear
  // beside a store that took appends since its commit.
  writeFile(dataPath(), afterData_);
  writeFile(metaPath(), afterMeta_);
  {
    auto store = open();
    ASSERT_TRUE(store->setString("late", "appended after the commit"));
  }
  writeCopy(afterRecord_);
  auto store = open();
  Values expected = afterValues_;
  expected["late"] = "appended after the commit";
  EXPECT_EQ(readValues(*store.store), expected);
  EXPECT_FALSE(std::filesystem::exists(copyPath()));
}

TEST_F(WriteBackCopyTest, TheMetaFileMarksAWriteBackUntilItsCopyIsGone) {
  EXPECT_EQ(u32At(afterMeta_, kWriteBackMarkerOffset), 0u) << "a finished write-back clears its mark";
  // A writer of a multi-process store that died half-way leaves the mark; the
  // other process finishes the write-back before its next read.
  writeFile(dataPath(), beforeData_);
  writeFile(metaPath(), beforeMeta_);
  auto reader = open("s", StoreMode::kMultiProcess);
  ASSERT_EQ(readValues(*reader.store), beforeValues_);
  std::vector<std::uint8_t> data = beforeData_;
  std::copy_n(afterData_.begin() + 4, afterSize_ / 2, data.begin() + 4);  // torn in place
  writeFile(dataPath(), data);
  writeCopy(afterRecord_);
  std::vector<std::uint8_t> marked = beforeMeta_;
  putU32(marked, kWriteBackMarkerOffset, 1);
  writeFile(metaPath(), marked);
  EXPECT_EQ(readValues(*reader.store), afterValues_);
  EXPECT_FALSE(std::filesystem::exists(copyPath()));
  EXPECT_EQ(u32At(readFile(metaPath()), kWriteBackMarkerOffset), 0u);
}

// Whether process `pid` waits for an exclusive flock (a blocked request in
// /proc/locks). Empty when the kernel does not list locks.
std::optional<bool> waitsForExclusiveLock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  if (!locks) return std::nullopt;
  const std::string mark = " WRITE " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(mark) != std::string::npos) return true;
  }
  return false;
}

TEST_F(WriteBackCopyTest, ALoaderThatWaitedForTheExclusiveLockReadsEverythingAgain) {
  // Two processes load a store whose writer died inside a full write-back.
  // One of them finishes the write-back and appends while the other waits for
  // the exclusive lock, holding the meta record it read before. The waiting
  // one must take in what the first did, not check the new content against
  // the old record and discard it.
  writeFile(dataPath(), afterData_);
  writeFile(metaPath(), afterMeta_);
  {
    auto store = open("s", StoreMode::kMultiProcess);
    ASSERT_TRUE(store->setString("late", "appended by the first survivor"));
  }
  const std::vector<std::uint8_t> laterData = readFile(dataPath());
  const std::vector<std::uint8_t> laterMeta = readFile(metaPath());
  Values later = afterValues_;
  later["late"] = "appended by the first survivor";
  // The files as the dead writer left them: half the new content over the old,
  // the old meta record, the mark, the complete copy.
  std::vector<std::uint8_t> torn = beforeData_;
  std::copy_n(afterData_.begin() + 4, afterSize_ / 2, torn.begin() + 4);
  writeFile(dataPath(), torn);
  std::vector<std::uint8_t> marked = beforeMeta_;
  putU32(marked, kWriteBackMarkerOffset, 1);
  writeFile(metaPath(), marked);
  writeCopy(afterRecord_);

  // This process holds the shared lock as a survivor that loads; the second
  // survivor reads the files under its own shared lock and then has to wait
  // for the exclusive one.
  const int lockFd = ::open(metaPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(::flock(lockFd, LOCK_SH), 0);
  const std::string root = dir_.path();
  const pid_t waiting = ::fork();
  if (waiting == 0) {
    auto store = openStore(root, "s", StoreMode::kMultiProcess);
    const Values seen = readValues(*store.store);
    ::_exit(seen == later ? 0 : 10 + static_cast<int>(std::min<std::size_t>(seen.size(), 50)));
  }
  ASSERT_GT(waiting, 0);
  for (;;) {
    const std::optional<bool> blocked = waitsForExclusiveLock(waiting);
    if (!blocked) {
      ::kill(waiting, SIGKILL);
      ::waitpid(waiting, nullptr, 0);
      GTEST_SKIP() << "/proc/locks is not available";
    }
    if (*blocked) break;
    int status = 0;
    ASSERT_EQ(::waitpid(waiting, &status, WNOHANG), 0) << "the second survivor ended before it waited for the lock";
    ::sched_yield();
  }
  // Meanwhile the first survivor finished the write-back and appended.
  writeFile(dataPath(), laterData);
  writeFile(metaPath(), laterMeta);
  std::filesystem::remove(copyPath());
  ASSERT_EQ(::flock(lockFd, LOCK_UN), 0);
  ::close(lockFd);
  int status = 0;
  ASSERT_EQ(::waitpid(waiting, &status, 0), waiting);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second survivor saw 10 + this many keys";
  auto store = open("s", StoreMode::kMultiProcess);
  EXPECT_EQ(readValues(*store.store), later);
  EXPECT_EQ(store->metaRecord().sequence, afterRecord_.sequence) << "nothing was discarded";
}

TEST_F(WriteBackCopyTest, AnUnmarkedCopyDoesNotWipeWhatSurvivorsAppendedSince) {
  // A writer of a multi-process store wrote and flushed its copy and died
  // before it set the mark: the content is untouched, and the processes that
  // run on append to it under the same sequence. A process that loads later
  // finds the copy one sequence ahead of the meta file; applying it would wipe
  // every key appended since.
  writeFile(dataPath(), beforeData_);
  writeFile(metaPath(), beforeMeta_);
  auto survivor = open("s", StoreMode::kMultiProcess);
  ASSERT_EQ(readValues(*survivor.store), beforeValues_);
  writeCopy(afterRecord_);
  Values expected = beforeValues_;
  for (int i = 0; i < 5; ++i) {
    const std::string key = "late" + std::to_string(i);
    ASSERT_TRUE(survivor->setString(key, "kept " + key));
    expected[key] = "kept " + key;
  }
  const std::string root = dir_.path();
  EXPECT_EQ(runInChild([&root, &expected] {
              auto fresh = openStore(root, "s", StoreMode::kMultiProcess);
              return readValues(*fresh.store) == expected ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(copyPath()));
  EXPECT_EQ(readValues(*survivor.store), expected);
}

TEST(WriteBackCopyFileTest, RoundTripsAndRejectsEveryDamage) {
  TempDir dir;
  const std::string path = dir.file("s:writeback");
  MetaRecord meta;
  meta.version = 4;
  meta.sequence = 9;
  meta.actualSize = 5;
  const std::vector<std::uint8_t> content = {1, 2, 3, 4, 5};
  ASSERT_TRUE(writeWriteBackCopy(Env::posix(), path, content, meta, true));
  bool present = false;
  auto image = readWriteBackCopy(Env::posix(), path, present);
  ASSERT_TRUE(present);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->content, content);
  EXPECT_EQ(image->meta, meta);
  const std::vector<std::uint8_t> good = readFile(path);
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::vector<std::uint8_t> bad = good;
    bad[i] ^= 0x40;
    writeFile(path, bad);
    EXPECT_FALSE(readWriteBackCopy(Env::posix(), path, present).has_value()) << "byte " << i;
  }
  writeFile(path, std::vector<std::uint8_t>(good.begin(), good.end() - 1));
  EXPECT_FALSE(readWriteBackCopy(Env::posix(), path, present).has_value());

  // A shorter copy written over a longer one reads back as itself; the longer
  // one's tail is ignored. A discarded copy is none, and the next copy is
  // written over it.
  const std::vector<std::uint8_t> longer(300, 7);
  ASSERT_TRUE(writeWriteBackCopy(Env::posix(), path, longer, meta, false));
  ASSERT_TRUE(writeWriteBackCopy(Env::posix(), path, content, meta, false));
  image = readWriteBackCopy(Env::posix(), path, present);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->content, content);
  discardWriteBackCopy(Env::posix(), path);
  EXPECT_FALSE(readWriteBackCopy(Env::posix(), path, present).has_value());
  EXPECT_FALSE(present);
  ASSERT_TRUE(writeWriteBackCopy(Env::posix(), path, longer, meta, true));
  image = readWriteBackCopy(Env::posix(), path, present);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->content, longer);

  removeWriteBackCopy(Env::posix(), path, true);
  EXPECT_FALSE(readWriteBackCopy(Env::posix(), path, present).has_value());
  EXPECT_FALSE(present);
}

}  // namespace
}  // namespace quorvi::kvstore::testing
