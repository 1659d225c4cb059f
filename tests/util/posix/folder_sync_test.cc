/*
 * Tests syncFolder, which opens a path, flushes it and closes it, and returns a FolderSync with
 * the errno and the FolderSyncStep that failed. A path that is not a folder fails at the open with
 * ENOTDIR, or with ENOENT when missing. Injected calls show a failed open, flush or close each
 * report their step. An interrupted open or flush is repeated, and no descriptor stays open.
 */
#include "util/posix/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tests/support/temp_dir.h"
#include "tests/util/posix/failing_calls.h"

namespace quorvi::posix {
namespace {

namespace fs = std::filesystem;
using test::FailingCalls;
using test::openDescriptors;

TEST(FolderSyncTest, AFolderIsFlushedAndAnythingElseFailsAtItsOpen) {
  test_support::TempDir dir;
  const fs::path file = dir.write("file", "x");
  struct Case {
    const char* name;
    fs::path folder;
    int error;  // 0: the flush succeeds
  };
  const Case cases[] = {
      {"a folder", dir.path(), 0},
      {"a missing path", dir.path() / "missing", ENOENT},
      {"a regular file", file, ENOTDIR},
      {"a device", "/dev/full", ENOTDIR},
      {"below a regular file", file / "below", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = openDescriptors();
    const FolderSync sync = syncFolder(c.folder);
    EXPECT_EQ(sync.error, c.error) << std::strerror(sync.error);
    EXPECT_EQ(sync.ok(), c.error == 0);
    // failedStep is only checked on failure; a successful flush reports error 0.
    if (!sync.ok()) {
      EXPECT_EQ(sync.failedStep, FolderSyncStep::kOpen);
    }
    EXPECT_EQ(openDescriptors(), before);
  }
}

TEST(FolderSyncTest, EveryCallIsCheckedAndAnInterruptedOneRepeated) {
  using Kind = FailingCalls::Kind;
  struct Case {
    const char* name;
    Kind kind;
    int error;
    std::optional<FolderSyncStep> step;  // nothing: the flush succeeds
  };
  const Case cases[] = {
      {"open", Kind::kOpen, EACCES, FolderSyncStep::kOpen},
      {"flush", Kind::kFsync, EIO, FolderSyncStep::kFlush},
      {"close", Kind::kClose, EIO, FolderSyncStep::kClose},
      {"interrupted open", Kind::kOpen, EINTR, std::nullopt},
      {"interrupted flush", Kind::kFsync, EINTR, std::nullopt},
  };
  test_support::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nth 0 fails the first call of the chosen kind with the case's errno.
    FailingCalls calls(c.kind, 0, c.error);
    const int before = openDescriptors();
    const FolderSync sync = syncFolder(dir.path(), calls);
    // fired shows the injected call was reached, so an EINTR case passing means the call was made
    // again and succeeded.
    EXPECT_TRUE(calls.fired());
    EXPECT_EQ(openDescriptors(), before);
    if (!c.step) {
      EXPECT_TRUE(sync.ok()) << std::strerror(sync.error);
      continue;
    }
    EXPECT_EQ(sync.error, c.error);
    EXPECT_EQ(sync.failedStep, *c.step);
  }
}

}  // namespace
}  // namespace quorvi::posix
