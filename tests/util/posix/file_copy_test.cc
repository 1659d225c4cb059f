/*
 * Tests copyFile, which writes a file's bytes to a new or emptied target and returns a FileCopy
 * holding the errno and the CopyStep that failed. Cases on real paths show the mode of the created
 * file, truncation of a longer target and each failure's step. FailingCalls injects one failing or
 * interrupted call to show every call is checked and EINTR repeated. Counting descriptors before
 * and after shows none stays open.
 */
#include "util/posix/file_io.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/util/posix/failing_calls.h"

namespace quorvi::posix {
namespace {

namespace fs = std::filesystem;
using test::FailingCalls;
using test::openDescriptors;

// Larger than the copy's buffer, with NUL bytes inside.
std::string bigContent() {
  std::string content(200000, 'c');
  // NULs near the start and at 131072 catch a copy that stops at a NUL byte or drops a later
  // chunk.
  content[7] = '\0';
  content[131072] = '\0';
  return content;
}

std::string contentOf(const fs::path& path) {
  // Uses EXPECT rather than ASSERT because the helper must return a value; on failure the bytes
  // returned are compared anyway.
  const WholeFile file = readWholeFile(path);
  EXPECT_TRUE(file.ok()) << path << ": " << std::strerror(file.error);
  return file.bytes;
}

TEST(FileCopyTest, CopiesEveryByteWithTheModeAsked) {
  test_support::TempDir dir;
  const std::string content = bigContent();
  const fs::path from = dir.write("from", content);
  const fs::path empty = dir.write("empty", "");

  ASSERT_TRUE(copyFile(from, dir.path() / "to", {.mode = 0640}).ok());
  EXPECT_EQ(contentOf(dir.path() / "to"), content);
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "to").c_str(), &info), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back; the created
  // mode is 0640 without the umask's bits.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(info.st_mode & 0777u, 0640u & ~umask);

  ASSERT_TRUE(copyFile(empty, dir.path() / "empty-copy").ok());
  EXPECT_EQ(contentOf(dir.path() / "empty-copy"), "");

  // An existing, longer target is emptied first, not overwritten in part.
  const fs::path longer = dir.write("longer", std::string(300000, 'L'));
  // The target holds 300000 bytes and the source 200000; without emptying it first, 100000 'L'
  // bytes would remain at the end.
  ASSERT_TRUE(copyFile(from, longer, {.replaceTarget = true, .flush = false}).ok());
  EXPECT_EQ(contentOf(longer), content);
}

// Failures from real paths: each says which step failed with the errno of the
// call, and no descriptor stays open.
TEST(FileCopyTest, AFailureNamesItsStepAndLeavesNoDescriptorOpen) {
  test_support::TempDir dir;
  const fs::path source = dir.write("source", "some bytes");
  const fs::path existing = dir.write("existing", "kept");
  struct Case {
    const char* name;
    fs::path from;
    fs::path to;
    bool replaceTarget;
    int error;
    CopyStep step;
  };
  // A folder opens as a source but fails at its first read with EISDIR. Writes to /dev/full fail
  // with ENOSPC. An existing target without replaceTarget fails at creation with EEXIST.
  const Case cases[] = {
      {"missing source", dir.path() / "missing", dir.path() / "a", false, ENOENT,
       CopyStep::kOpenSource},
      {"source is a folder", dir.path(), dir.path() / "b", false, EISDIR, CopyStep::kRead},
      {"target's folder missing", source, dir.path() / "no" / "c", false, ENOENT,
       CopyStep::kCreateTarget},
      {"target exists", source, existing, false, EEXIST, CopyStep::kCreateTarget},
      {"target is a folder", source, dir.path(), true, EISDIR, CopyStep::kCreateTarget},
      {"target is full", source, "/dev/full", true, ENOSPC, CopyStep::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = openDescriptors();
    const FileCopy copy = copyFile(c.from, c.to, {.replaceTarget = c.replaceTarget});
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(copy.error, c.error) << std::strerror(copy.error);
    EXPECT_EQ(copy.failedStep, c.step);
    EXPECT_EQ(openDescriptors(), before);
  }
  // A copy refused with EEXIST leaves the existing file's bytes as they were.
  EXPECT_EQ(contentOf(existing), "kept");
}

// Every call of the copy is checked: one failing call of each kind ends the copy
// at its step, and an interrupted call (EINTR) is made again, except a close,
// which releases the descriptor whatever it answers and so is not repeated.
TEST(FileCopyTest, EveryCallIsCheckedAndAnInterruptedOneRepeated) {
  using Kind = FailingCalls::Kind;
  struct Case {
    const char* name;
    Kind kind;
    int nth;
    int error;
    std::optional<CopyStep> step;  // nothing: the copy succeeds
    bool sourceFailed;
  };
  // nth counts calls of one kind only. The first open is the source and the second the target. The
  // first close is the target and the second the source, which sourceFailed shows. An EINTR close
  // is reported rather than repeated.
  const Case cases[] = {
      {"opening the source", Kind::kOpen, 0, EACCES, CopyStep::kOpenSource, true},
      {"creating the target", Kind::kOpen, 1, ENOSPC, CopyStep::kCreateTarget, false},
      {"a later read", Kind::kRead, 2, EIO, CopyStep::kRead, true},
      {"a later write", Kind::kWrite, 1, ENOSPC, CopyStep::kWrite, false},
      {"the flush", Kind::kFsync, 0, EIO, CopyStep::kFlush, false},
      {"closing the target", Kind::kClose, 0, EIO, CopyStep::kCloseTarget, false},
      {"closing the source", Kind::kClose, 1, EIO, CopyStep::kCloseSource, true},
      {"interrupted close", Kind::kClose, 0, EINTR, CopyStep::kCloseTarget, false},
      {"interrupted open", Kind::kOpen, 1, EINTR, std::nullopt, false},
      {"interrupted read", Kind::kRead, 1, EINTR, std::nullopt, false},
      {"interrupted write", Kind::kWrite, 0, EINTR, std::nullopt, false},
      {"interrupted flush", Kind::kFsync, 0, EINTR, std::nullopt, false},
  };
  // The content is larger than the copy buffer, so the copy makes several reads and writes and the
  // third read (nth 2) occurs.
  const std::string content = bigContent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder each time means "to" never exists before the copy, so only the injected call
    // can fail it.
    test_support::TempDir dir;
    const fs::path from = dir.write("from", content);
    FailingCalls calls(c.kind, c.nth, c.error);
    const int before = openDescriptors();
    const FileCopy copy = copyFile(from, dir.path() / "to", {}, calls);
    // fired shows the chosen call was reached, so a case cannot pass by the copy ending before it.
    EXPECT_TRUE(calls.fired());
    EXPECT_EQ(openDescriptors(), before);
    if (!c.step) {
      EXPECT_TRUE(copy.ok()) << std::strerror(copy.error);
      EXPECT_EQ(contentOf(dir.path() / "to"), content);
      continue;
    }
    EXPECT_FALSE(copy.ok());
    EXPECT_EQ(copy.error, c.error);
    EXPECT_EQ(copy.failedStep, *c.step);
    EXPECT_EQ(copy.sourceFailed(), c.sourceFailed);
  }
}

TEST(FileCopyTest, NoFlushIsMadeWhenNoneIsAsked) {
  test_support::TempDir dir;
  const fs::path from = dir.write("from", "bytes");
  // fired stays false only if no fsync was made, since the first one would fail.
  FailingCalls calls(FailingCalls::Kind::kFsync, 0, EIO);
  EXPECT_TRUE(copyFile(from, dir.path() / "to", {.flush = false}, calls).ok());
  EXPECT_FALSE(calls.fired());
  EXPECT_EQ(contentOf(dir.path() / "to"), "bytes");
}

}  // namespace
}  // namespace quorvi::posix
