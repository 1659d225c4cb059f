// MappedFile sizing and growth, and the counted flock rules of AdvisoryLock.

#include <fcntl.h>
#include <cerrno>
#include <sys/file.h>
#include <unistd.h>

#include "gtest/gtest.h"
#include "kvstore/advisory_lock.h"
#include "kvstore/env/fault_env.h"
#include "kvstore/kv_log.h"
#include "kvstore/mapped_file.h"
#include "util/log/log_sink.h"
#include "tests/kvstore/test_util.h"

namespace quorvi::kvstore {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

TEST(MappedFile, SizesNewAndExistingFilesToWholePages) {
  TempDir dir;
  const std::size_t page = pageSize();
  {
    MappedFile file(dir.file("new"), 0);
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(file.size(), page);
  }
  EXPECT_EQ(readFile(dir.file("new")), std::vector<std::uint8_t>(page, 0));
  {
    MappedFile file(dir.file("big"), page + 1);
    EXPECT_EQ(file.size(), 2 * page);
  }
  // An existing file that is not whole pages grows to the next page, new bytes zero.
  std::vector<std::uint8_t> odd(page + 904, 0xab);
  writeFile(dir.file("odd"), odd);
  {
    MappedFile file(dir.file("odd"), 0);
    EXPECT_EQ(file.size(), 2 * page);
    EXPECT_EQ(file.data()[page + 903], 0xab);
    EXPECT_EQ(file.data()[page + 904], 0);
  }
  EXPECT_EQ(readFile(dir.file("odd")).size(), 2 * page);
}

TEST(MappedFile, TruncateRoundsToPagesAndKeepsData) {
  TempDir dir;
  const std::size_t page = pageSize();
  MappedFile file(dir.file("f"), 0);
  file.data()[10] = 7;
  ASSERT_TRUE(file.truncate(3 * page));
  EXPECT_EQ(file.size(), 3 * page);
  EXPECT_EQ(file.data()[10], 7);
  EXPECT_EQ(file.data()[3 * page - 1], 0);
  ASSERT_TRUE(file.truncate(0));
  EXPECT_EQ(file.size(), page);
  ASSERT_TRUE(file.truncate(page + 1));
  EXPECT_EQ(file.size(), 2 * page);
  EXPECT_EQ(file.sizeOnDisk(), 2 * page);
  EXPECT_TRUE(file.flush(true));
}

// Two processes share the file: while one held a stale, shorter view, the
// other lengthened the file and wrote past that view. Growing the stale view
// must neither cut those bytes off (the other process would fault on its
// mapping and lose its records) nor zero them.
TEST(MappedFile, GrowingAStaleViewKeepsWhatAnotherProcessWroteBeyondIt) {
  TempDir dir;
  const std::size_t page = pageSize();
  MappedFile stale(dir.file("shared"), 0);
  ASSERT_EQ(stale.size(), page);
  {
    MappedFile other(dir.file("shared"), 0);
    ASSERT_TRUE(other.truncate(4 * page));
    other.data()[3 * page + 5] = 0x5a;
    other.data()[page + 1] = 0x11;
  }
  ASSERT_TRUE(stale.truncate(2 * page));
  EXPECT_EQ(stale.size(), 2 * page);
  EXPECT_EQ(stale.data()[page + 1], 0x11);
  EXPECT_EQ(stale.sizeOnDisk(), 4 * page);
  const std::vector<std::uint8_t> onDisk = readFile(dir.file("shared"));
  ASSERT_EQ(onDisk.size(), 4 * page);
  EXPECT_EQ(onDisk[3 * page + 5], 0x5a);
  // Shrinking the view is a deliberate cut.
  ASSERT_TRUE(stale.truncate(page));
  EXPECT_EQ(stale.sizeOnDisk(), page);
}

TEST(MappedFile, AFileThatCannotBeCreatedIsInvalidAndLogged) {
  TempDir dir;
  writeFile(dir.file("plain"), {1});
  quorvi::log::ScopedCapture capture;
  int old = logThreshold();
  setLogThreshold(0);
  MappedFile file(dir.file("plain") + "/child", 0);
  setLogThreshold(old);
  EXPECT_FALSE(file.valid());
  EXPECT_EQ(file.openStatus().errorNumber(), ENOTDIR);
  EXPECT_EQ(file.openStatus().message(), "fail to open [" + dir.file("plain") + "/child], Not a directory");
  EXPECT_TRUE(capture.sink().contains("[E] <mapped_file.cc:"));
  EXPECT_TRUE(capture.sink().contains("fail to open [" + dir.file("plain") + "/child], Not a directory"));
}

// What another open file description may take on the same file tells the real
// flock state: "x" exclusive, "s" shared, "-" unlocked.
std::string observedState(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string state;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    state = "-";
  } else if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    state = "s";
  } else {
    state = "x";
  }
  ::close(fd);
  return state;
}

// A file the view made (found empty) has its folder flushed with its first
// waiting flush, so that a power cut after the flush keeps the file; one that
// was there with bytes does not. A folder flush that fails fails the flush and
// is tried again by the next one.
TEST(MappedFile, AFileItMadeHasItsNameFlushedWithItsFirstWaitingFlush) {
  struct Case {
    const char* name;
    bool existed;
    std::uint64_t failFolderFlush;  // the folder flush to fail with EIO; 0 = none
    std::vector<bool> flushesOk;    // the result of each waiting flush in turn
    std::uint64_t folderFlushes;    // folder flushes made in all
  };
  const Case cases[] = {
      {"a file it made", false, 0, {true, true}, 1},
      {"a file that was there", true, 0, {true, true}, 0},
      {"a file it made, its first folder flush failing", false, 1, {false, true, true}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("data");
    if (c.existed) writeFile(path, std::vector<std::uint8_t>(pageSize(), 0x5a));
    FaultEnv env;
    if (c.failFolderFlush != 0) env.inject(FaultEnv::Fault{FileCall::kFolderSync, c.failFolderFlush, EIO, false});
    {
      MappedFile file(path, 0, &env);
      ASSERT_TRUE(file.valid());
      EXPECT_TRUE(file.flush(false).ok());
      EXPECT_EQ(env.calls(FileCall::kFolderSync), 0u) << "a flush that does not wait promises nothing";
      file.data()[0] = 0x11;
      for (std::size_t i = 0; i < c.flushesOk.size(); ++i) {
        EXPECT_EQ(file.flush(true).ok(), c.flushesOk[i]) << "flush " << i;
      }
    }
    EXPECT_EQ(env.calls(FileCall::kFolderSync), c.folderFlushes);
    // A power cut now keeps the file with the byte its flush wrote.
    ASSERT_TRUE(env.dropUnflushed().ok());
    const std::vector<std::uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), pageSize());
    EXPECT_EQ(bytes[0], 0x11);
  }
}

TEST(AdvisoryLock, CountsNestAndUpgradeAndDowngrade) {
  TempDir dir;
  const std::string path = dir.file("lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  AdvisoryLock lock(fd);
  std::string trace;
  ASSERT_TRUE(lock.lock(LockKind::kShared));
  trace += observedState(path);
  ASSERT_TRUE(lock.lock(LockKind::kShared));
  trace += observedState(path);
  ASSERT_TRUE(lock.lock(LockKind::kExclusive));
  trace += observedState(path);
  ASSERT_TRUE(lock.unlock(LockKind::kExclusive));
  trace += observedState(path);
  ASSERT_TRUE(lock.unlock(LockKind::kShared));
  trace += observedState(path);
  ASSERT_TRUE(lock.unlock(LockKind::kShared));
  trace += observedState(path);
  EXPECT_EQ(trace, "ssxss-");
  // Unlocking a kind that is not held fails and changes nothing.
  EXPECT_FALSE(lock.unlock(LockKind::kShared));
  EXPECT_FALSE(lock.unlock(LockKind::kExclusive));
  EXPECT_EQ(lock.sharedCount(), 0u);
  EXPECT_EQ(lock.exclusiveCount(), 0u);
  // A disabled view never touches the file.
  ProcessLock disabled(lock, LockKind::kExclusive, false);
  EXPECT_TRUE(disabled.lock());
  EXPECT_EQ(observedState(path), "-");
  EXPECT_EQ(lock.exclusiveCount(), 0u);
  AdvisoryLock invalid(-1);
  EXPECT_FALSE(invalid.lock(LockKind::kShared));
  ::close(fd);
}

}  // namespace
}  // namespace quorvi::kvstore
