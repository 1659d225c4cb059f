// The small parts: text measures, file names, the value cache, the file layer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "stringstore/file_layer.h"
#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "stringstore/value_cache.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Each case pairs a UTF-8 text with the number of UTF-16 code units it must measure. Sequences of
// one to three bytes count as one unit, and a four-byte sequence counts as two. The
// explicit-length "a\0b" case expects 3, so an embedded zero byte counts like any other character
// rather than ending the text.
TEST(StringStorageFormatTest, Utf16Length) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0}, {"abc", 3}, {"\xC3\xA9", 1}, {"\xE2\x82\xAC", 1}, {"\xF0\x9F\x98\x80", 2}, {std::string("a\0b", 3), 3},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE tags any failure with the case's text, so a failure inside the loop says which
    // case it was.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf16Length(c.text), c.units);
  }
}

// Well-formed multi-byte text and a lone zero byte must pass. A lead byte left without all its
// continuation bytes must fail, as in the single "\xC3" and the two bytes of a three-byte form,
// and so must the other malformed sequences.
TEST(StringStorageFormatTest, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},           {"\xC3\xA9\xF0\x9F\x98\x80", true}, {"\xC3", false},
      {"\xC0\xAF", false},       {"\xED\xA0\x80", false},            {"\xF4\x90\x80\x80", false},
      {"\xFF", false},           {std::string("\0", 1), true},       {"\xE2\x82", false},
  };
  for (const Case& c : cases) {
    // PrintToString shows the bytes escaped, so an invalid sequence stays readable in the trace.
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(isValidUtf8(c.text), c.valid);
  }
}

// The name is the digest in lowercase hex, 32 characters, and it is taken over the whole key.
TEST(StringStorageFormatTest, ValueFileNameIsTheDigestOfEveryKeyByte) {
  EXPECT_EQ(valueFileName(""), "d41d8cd98f00b204e9800998ecf8427e");  // RFC 1321 test suite
  EXPECT_EQ(valueFileName("key"), "3c6e0b8a9c15224a8228b9a98ca1531d");
  // The key is built with an explicit length because a plain literal would stop at the NUL and
  // give just "a". The two names must differ, which shows the bytes after the NUL are hashed.
  EXPECT_NE(valueFileName(std::string("a\0b", 3)), valueFileName("a"));
}

// The cache charges each value its UTF-16 length, not its bytes: the eight-byte value of b costs
// 4, the same as the four ASCII digits of a.
TEST(StringStorageCacheTest, CostIsUtf16UnitsAndTheLeastRecentlyUsedGoFirst) {
  ValueCache cache(10);
  cache.put("a", "1234");                 // 4
  cache.put("b", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80");  // 4
  EXPECT_EQ(cache.totalCost(), 8u);
  // A get counts as a use, so it moves a ahead of b in recency.
  EXPECT_TRUE(cache.get("a").has_value());  // b is now the least recently used
  cache.put("c", "xyz");                     // 11 > 10: b goes
  EXPECT_FALSE(cache.get("b").has_value());
  EXPECT_EQ(cache.get("a"), "1234");
  EXPECT_EQ(cache.get("c"), "xyz");
  // 4 for a plus 3 for c. Evicting b alone already brought the total within 10, so nothing else
  // went.
  EXPECT_EQ(cache.totalCost(), 7u);

  cache.put("a", "12");  // replacing adjusts the cost
  // a's old cost of 4 is replaced by 2, so the total is 2 + 3 = 5.
  EXPECT_EQ(cache.totalCost(), 5u);
  // A value costing 11 can never fit under the limit of 10. It is not stored, and nothing already
  // cached is evicted for it, so the total stays 5.
  cache.put("huge", std::string(11, 'h'));
  EXPECT_FALSE(cache.get("huge").has_value()) << "costlier than the whole limit";
  EXPECT_EQ(cache.totalCost(), 5u);
  cache.remove("a");
  // Removing a takes its 2 units away, leaving only c at 3.
  EXPECT_EQ(cache.totalCost(), 3u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.totalCost(), 0u);
}

TEST(StringStorageCacheTest, DefaultLimitAndMemoryPressure) {
  ValueCache cache;
  // The default limit is 2097152 units, and a value costing exactly that much still fits.
  EXPECT_EQ(cache.costLimit(), 2097152u);
  cache.put("a", std::string(2097152, 'a'));
  EXPECT_EQ(cache.totalCost(), 2097152u);
  // b adds 1 unit for a total of 2097153, over the limit, so a, the least recently used, is
  // evicted.
  cache.put("b", "b");
  EXPECT_FALSE(cache.get("a").has_value());

  // handleMemoryPressure takes no cache argument; it empties the process-wide cache of
  // SharedState::forProcess(), which is why the entry is put there and not in the local cache.
  SharedState::forProcess()->cache.put("pressure", "value");
  handleMemoryPressure();
  EXPECT_EQ(SharedState::forProcess()->cache.size(), 0u);
}

// Four threads put, get, clear and remove overlapping keys. Afterwards the total must be within
// the limit and equal to the sizes of the surviving values. The values are all 'x', so their size
// equals their cost.
TEST(StringStorageCacheTest, ConcurrentUseKeepsTheTotalConsistent) {
  ValueCache cache(1000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Offsetting each thread by t * 7 makes the threads hit the same 50 keys at different
        // steps. The value lengths run from 0 to 89.
        const std::string key = std::to_string((t * 7 + i) % 50);
        cache.put(key, std::string(static_cast<std::size_t>(i % 90), 'x'));
        (void)cache.get(std::to_string(i % 50));
        // Periodic clears and removals race the puts of the other threads.
        if (i % 97 == 0) cache.clear();
        if (i % 13 == 0) cache.remove(key);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(cache.totalCost(), 1000u);
  std::size_t sum = 0;
  for (int k = 0; k < 50; ++k) {
    if (auto value = cache.get(std::to_string(k))) sum += value->size();
  }
  EXPECT_EQ(sum, cache.totalCost());
}

TEST(StringStorageFileLayerTest, AtomicWriteReplacesWholeAndReportsWhereItFailed) {
  TempDir temp;
  PosixFileLayer files;
  const fs::path target = temp.path() / "f";
  // The first content is longer than the second. Reading back exactly "second" shows the file was
  // replaced whole, with no tail of the first write left.
  ASSERT_TRUE(files.writeFileAtomically(target, "first, longer content").ok());
  ASSERT_TRUE(files.writeFileAtomically(target, "second").ok());
  const FileContent content = files.readFile(target);
  ASSERT_TRUE(content.status.ok());
  EXPECT_EQ(content.bytes, "second");

  const FileStatus missing = files.writeFileAtomically(temp.path() / "no" / "f", "x");
  EXPECT_EQ(missing.error(), ENOENT);
  // The failure description must name the path under the temp directory, so a caller can tell
  // where the write failed.
  EXPECT_NE(missing.description().find(temp.path().string()), std::string::npos) << missing.description();
  EXPECT_EQ(files.readFile(temp.path() / "absent").status.error(), ENOENT);
  // Reading a directory is reported as EISDIR, not as empty content.
  EXPECT_EQ(files.readFile(temp.path()).status.error(), EISDIR);
  // removeTree on a path that does not exist is an ENOENT error, not a silent success.
  EXPECT_EQ(files.removeTree(temp.path() / "absent").error(), ENOENT);
}

TEST(StringStorageFileLayerTest, CopyTreeKeepsTimesAndLeavesNoPartialCopy) {
  TempDir temp;
  PosixFileLayer files;
  const fs::path from = temp.path() / "from";
  testing::writeFileText(from / "manifest.json", "{}");
  testing::writeFileText(from / "sub" / "v", "value");
  // The time is five hours back, so a copy stamped with the current time would fail the equality
  // below.
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(from / "manifest.json", past);
  ASSERT_TRUE(files.copyTree(from, temp.path() / "to").ok());
  EXPECT_EQ(testing::readFileText(temp.path() / "to" / "sub" / "v"), "value");
  EXPECT_EQ(fs::last_write_time(temp.path() / "to" / "manifest.json"), past);
  // copyTree refuses a destination that already exists with EEXIST rather than merging into it.
  EXPECT_EQ(files.copyTree(from, temp.path() / "to").error(), EEXIST);
  EXPECT_EQ(files.copyTree(from, temp.path() / "missing" / "to").error(), ENOENT);

  // A FIFO is neither a regular file nor a directory, which makes the copy into "again" fail.
  ASSERT_EQ(::mkfifo((from / "sub" / "zz-fifo").c_str(), 0600), 0);
  const FileStatus failed = files.copyTree(from, temp.path() / "again");
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(fs::exists(temp.path() / "again")) << "a partial copy is taken away";
}

TEST(StringStorageFileLayerTest, ReadOnlyViewChangesNothing) {
  TempDir temp;
  const fs::path file = temp.path() / "f";
  testing::writeFileText(file, "content");
  // The read-only view wraps a real layer. Reads pass through to it, and every change is refused
  // with EROFS.
  ReadOnlyFileLayer files(std::make_shared<PosixFileLayer>());
  EXPECT_EQ(files.readFile(file).bytes, "content");
  // createDirectories on a directory that already exists changes nothing, so the view allows it.
  EXPECT_TRUE(files.createDirectories(temp.path()).ok()) << "an existing directory";
  EXPECT_EQ(files.createDirectories(temp.path() / "new").error(), EROFS);
  EXPECT_EQ(files.writeFileAtomically(file, "x").error(), EROFS);
  EXPECT_EQ(files.removeFile(file).error(), EROFS);
  EXPECT_EQ(files.removeTree(temp.path()).error(), EROFS);
  EXPECT_EQ(files.setBackupExclusion(temp.path(), true).error(), EROFS);
  // The file still holds its content and "new" was never made, so the refused calls left the disk
  // untouched.
  EXPECT_EQ(testing::readFileText(file), "content");
  EXPECT_FALSE(fs::exists(temp.path() / "new"));
}

// The id of a process that has ended (forked, exited and waited for).
long endedProcessId() {
  const pid_t child = ::fork();
  // The child ends at once with _exit, so it runs no exit handlers and flushes no buffers copied
  // from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A writer killed between creating its temporary file and renaming it leaves
// the file behind. The first operation of a storage removes those of processes
// that no longer run, and nothing else.
TEST(StringStorageFileLayerTest, LeftoverTemporaryFilesOfEndedWritersAreRemoved) {
  TempDir temp;
  const fs::path folder = temp.path() / "storage";
  fs::create_directories(folder);
  const long endedId = endedProcessId();
  const std::string ended = std::to_string(endedId);
  const long self = ::getpid();
  // 32 hex characters, the length of a valueFileName digest, so these names have the form of value
  // files.
  const std::string hex(32, 'a');
  struct Case {
    std::string name;
    std::optional<long> writer;  // as temporaryFileWriter reads the name
    bool removed;
  };
  const Case cases[] = {
      {".manifest.json.tmp-" + ended + "-3", endedId, true},
      {"." + hex + ".tmp-" + ended + "-0", endedId, true},
      {".manifest.json.tmp-" + std::to_string(self) + "-9", self, false},  // this process may still rename it
      {".manifest.json.tmp-1-0", 1, false},                                // a process that runs
      {".notes.tmp-" + ended + "-0", std::nullopt, false},                 // not a file of the storage
      {".manifest.json.tmp-" + ended + "-x", std::nullopt, false},
      {".manifest.json.tmp-" + ended, std::nullopt, false},
      {"manifest.json", std::nullopt, false},
      {hex, std::nullopt, false},
  };
  for (const Case& c : cases) testing::writeFileText(folder / c.name, "{\"half\":");
  // The temporary name of an ended writer, made as a directory: cleanup removes files only, so it
  // must stay.
  fs::create_directory(folder / (".manifest.json.tmp-" + ended + "-7"));  // not a file

  // A read-only view removes nothing.
  StorageOptions readOnly;
  readOnly.directory = folder;
  readOnly.backupExclusion = BackupExclusion::kLeaveAlone;
  // The read-only layer refuses every removal, so the cleanup run by this view's first operation
  // deletes nothing.
  readOnly.files = std::make_shared<ReadOnlyFileLayer>(std::make_shared<PosixFileLayer>());
  // A fresh SharedState instead of the process-wide one.
  readOnly.shared = std::make_shared<SharedState>();
  StringStorage viewer(std::move(readOnly));
  (void)testing::runOperation(viewer, "getAllKeys");
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(folder / c.name)) << c.name;

  StorageOptions options;
  options.directory = folder;
  options.backupExclusion = BackupExclusion::kLeaveAlone;
  options.shared = std::make_shared<SharedState>();
  StringStorage storage(std::move(options));
  (void)testing::runOperation(storage, "getAllKeys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // temporaryFileWriter takes the process id from names of the form ".<manifest or
    // digest>.tmp-<pid>-<n>" and gives nullopt for any other name. Only names of ended processes
    // are removed.
    EXPECT_EQ(temporaryFileWriter(c.name), c.writer);
    EXPECT_EQ(fs::exists(folder / c.name), !c.removed);
  }
  EXPECT_TRUE(fs::is_directory(folder / (".manifest.json.tmp-" + ended + "-7")));
}

}  // namespace
}  // namespace quorvi::stringstore
