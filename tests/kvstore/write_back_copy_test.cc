// A full write-back interrupted at each point: the write-back copy beside the
// data file lets the next load finish it, and a copy that does not belong to
// the store is dropped without harm.

#include "kvstore/write_back_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore::testing {
namespace {

using Values = std::map<std::string, std::string>;

Values readValues(StoreInstance& store) {
  Values values;
  for (const std::string& key : store.allKeys()) values[key] = store.getString(key).value_or("(undecodable)");
  return values;
}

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
  enum class Copied { kNothing, kHalf, kAll };  // of the new content, into the data file
  enum class CopyFile { kComplete, kCutShort, kOtherSequence };
  struct Case {
    const char* name;
    Copied copied;
    bool metaWritten;  // the new meta record is in place
    CopyFile copy;
    bool expectAfter;  // the store loads as after the write-back
  };
  const Case cases[] = {
      {"copy cut short, data file untouched", Copied::kNothing, false, CopyFile::kCutShort, false},
      // The content still verifies: the rewrite never began (or its copy
      // could not be flushed), and the copy may not replace the content.
      {"copy written, data file untouched", Copied::kNothing, false, CopyFile::kComplete, false},
      {"new content half copied", Copied::kHalf, false, CopyFile::kComplete, true},
      {"new content copied, meta not yet", Copied::kAll, false, CopyFile::kComplete, true},
      {"meta written, copy not yet removed", Copied::kAll, true, CopyFile::kComplete, true},
      {"stale copy of another sequence", Copied::kNothing, false, CopyFile::kOtherSequence, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = beforeData_;
    const std::size_t content = c.copied == Copied::kHalf  ? afterSize_ / 2
                                : c.copied == Copied::kAll ? afterSize_
                                                           : 0;
    std::copy_n(afterData_.begin() + 4, content, data.begin() + 4);
    if (c.metaWritten) putU32(data, 0, afterSize_);
    writeFile(dataPath(), data);
    writeFile(metaPath(), c.metaWritten ? afterMeta_ : beforeMeta_);
    std::filesystem::remove(copyPath());
    switch (c.copy) {
      case CopyFile::kComplete:
        writeCopy(afterRecord_);
        break;
      case CopyFile::kCutShort:
        writeCopy(afterRecord_);
        std::filesystem::resize_file(copyPath(), std::filesystem::file_size(copyPath()) - 7);
        break;
      case CopyFile::kOtherSequence: {
        MetaRecord stale = afterRecord_;
        stale.sequence += 5;
        writeCopy(stale);
        break;
      }
    }
    auto store = open();
    EXPECT_EQ(readValues(*store.store), c.expectAfter ? afterValues_ : beforeValues_);
    EXPECT_FALSE(store->writesRefused());
    EXPECT_FALSE(std::filesystem::exists(copyPath())) << "the copy is removed once handled";
    EXPECT_EQ(store->metaRecord().sequence, afterRecord_.sequence - (c.expectAfter ? 0 : 1));
  }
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
