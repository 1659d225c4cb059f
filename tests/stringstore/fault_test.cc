// A call that reports a failed write changes nothing: not in what the same
// instance reads next, not on disk, not after a restart, and not once a later
// call succeeds. Failures after a change has happened are logged with the file
// and the reason. clear takes effect whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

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
using testing::runOperation;
using testing::StorageHarness;

const std::string kOldLong(2000, 'o');
const std::string kNewLong(3000, 'n');

class StringStorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.run("multiSet", R"([["inline","old"],["long",")" + kOldLong + R"("],["token","t"]])"), "[null]");
  }

  // What multiGet answers for the keys stored in SetUp.
  static std::string all(StringStorage& storage) {
    return runOperation(storage, "multiGet", R"(["inline","long","token"])");
  }
  const std::string kBefore = R"([null,[["inline","old"],["long",")" + kOldLong + R"("],["token","t"]]])";

  // A restart: a new instance with its own cache over the same files.
  std::string allAfterRestart() {
    StringStorage fresh = h_.openElsewhere();
    return all(fresh);
  }

  StorageHarness h_;
};

TEST_F(StringStorageFaultTest, FailedValueWriteKeepsTheOldValueEverywhere) {
  h_.files->failOn(Op::kWrite, valueFileName("long"), ENOSPC);
  h_.files->failOn(Op::kWrite, valueFileName("inline"), ENOSPC);
  EXPECT_EQ(h_.run("multiSet", R"([["long",")" + kNewLong + R"("],["inline",")" + kNewLong + R"("]])"),
            R"([[{"message":"Failed to write value.injected: No space left on device","key":"long"},)"
            R"({"message":"Failed to write value.injected: No space left on device","key":"inline"}]])");
  EXPECT_EQ(all(h_.storage), kBefore) << "the cache must not hold the value that was not written";
  EXPECT_EQ(readFileText(h_.dir / valueFileName("long")), kOldLong);
  EXPECT_EQ(allAfterRestart(), kBefore);
}

// Each call fails at its manifest write; afterwards the same instance, a
// restart, and a restart after an unrelated successful call all read what was
// stored before.
TEST_F(StringStorageFaultTest, CallWithAFailedManifestWriteChangesNothing) {
  struct Case {
    const char* name;
    const char* operation;
    std::string arguments;
  };
  const Case cases[] = {
      {"remove", "multiRemove", R"(["token","long","inline"])"},
      {"set inline over long and inline", "multiSet", R"([["long","short now"],["inline","new"],["added","x"]])"},
      {"set long over inline", "multiSet", R"([["inline",")" + kNewLong + R"("],["added",")" + kNewLong + R"("]])"},
      {"set long over long together with a manifest change", "multiSet",
       R"([["long",")" + kNewLong + R"("],["token","u"]])"},
      {"merge", "multiMerge", R"([["added","{\"a\":1}"],["added","{\"b\":2}"]])"},
      {"the same key long, short, long", "multiSet",
       R"([["inline",")" + kNewLong + R"("],["inline","s"],["inline",")" + kNewLong + R"("]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.reopen();
    ASSERT_EQ(all(h_.storage), kBefore);
    h_.files->failOn(Op::kWrite, std::string(kManifestFileName), ENOSPC);
    EXPECT_EQ(h_.run(c.operation, c.arguments),
              R"([[{"message":"Failed to write manifest file.injected: No space left on device"}]])");
    h_.files->clearFaults();
    EXPECT_EQ(all(h_.storage), kBefore) << "in memory";
    EXPECT_EQ(h_.run("multiGet", R"(["added"])"), R"([null,[["added",null]]])");
    EXPECT_EQ(allAfterRestart(), kBefore) << "on disk";
    EXPECT_EQ(readFileText(h_.dir / valueFileName("long")), kOldLong);
    EXPECT_FALSE(h_.hasValueFile("inline")) << "a value file the failed call wrote is removed again";
    EXPECT_FALSE(h_.hasValueFile("added"));

    ASSERT_EQ(h_.run("multiSet", R"([["other","y"]])"), "[null]");
    EXPECT_EQ(all(h_.storage), kBefore) << "the next successful write stores nothing of the failed call";
    EXPECT_EQ(allAfterRestart(), kBefore);
    ASSERT_EQ(h_.run("multiRemove", R"(["other"])"), "[null]");
  }
}

// A long value over a long value is written only once the manifest is in
// place; when that write fails, the key keeps its value everywhere and its
// error sits where the entry's error belongs.
TEST_F(StringStorageFaultTest, DeferredValueWriteFailureKeepsTheKeyAndItsPlaceInTheAnswer) {
  h_.files->failOn(Op::kWrite, valueFileName("long"), EIO);
  EXPECT_EQ(h_.run("multiSet", R"([["long",")" + kNewLong + R"("],[""],["token","u"]])"),
            R"([[{"message":"Failed to write value.injected: Input/output error","key":"long"},)"
            R"({"message":"Entries must be arrays of the form [key: string, value: string], got: [\"\"]"}]])");
  h_.files->clearFaults();
  const std::string expected = R"([null,[["inline","old"],["long",")" + kOldLong + R"("],["token","u"]]])";
  EXPECT_EQ(all(h_.storage), expected);
  EXPECT_EQ(allAfterRestart(), expected);
}

// A removal of a value file that is no longer referenced, and the flush of
// the folder after a completed rename, fail after the change has happened: the
// call succeeds and the log names the file and the reason.
TEST(StringStorageFaultLogTest, FailuresAfterTheChangeAreLoggedWithFileAndReason) {
  struct Case {
    const char* name;
    std::uint64_t position;  // counted from the call's start on a loaded storage
    std::string logged;      // with % for the storage directory
  };
  // The manifest write: the temporary file's open, write, flush and close
  // (0 to 3), the rename (4), the folder's open, flush and close (5 to 7);
  // then the removal of the value file that is no longer referenced (8).
  const Case cases[] = {
      {"folder flush after the manifest's rename", 6,
       "A rename in the string storage may not survive a power cut: cannot flush directory \"%\": "
       "Input/output error"},
      {"removal of the value file no longer referenced", 8,
       "Left a value file no longer referenced behind: cannot remove \"%/" + valueFileName("long") +
           "\": Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StorageHarness h;
    ASSERT_EQ(h.run("multiSet", R"([["long",")" + kOldLong + R"("]])"), "[null]");
    auto files = std::make_shared<FaultingFileLayer>();
    StringStorage storage({h.dir, BackupExclusion::kLeaveAlone, files, std::make_shared<SharedState>()});
    ASSERT_EQ(runOperation(storage, "getAllKeys"), R"([null,["long"]])");
    files->reset();
    files->failAt(c.position, EIO, FaultingFileLayer::Persistence::kOnce);
    log::ScopedCapture capture;
    EXPECT_EQ(runOperation(storage, "multiSet", R"([["long","short"]])"), "[null]");
    EXPECT_EQ(files->failures(), 1u);
    std::string logged = c.logged;
    logged.replace(logged.find('%'), 1, h.dir.string());
    EXPECT_TRUE(capture.sink().contains(logged)) << ::testing::PrintToString(capture.sink().lines());
    EXPECT_EQ(runOperation(storage, "multiGet", R"(["long"])"), R"([null,[["long","short"]]])");
    StringStorage fresh = h.openElsewhere();
    EXPECT_EQ(runOperation(fresh, "multiGet", R"(["long"])"), R"([null,[["long","short"]]])");
  }
}

// clear moves the folder aside in one rename and deletes it there: a failed
// rename changes nothing; a failed deletion after it leaves the storage empty
// (the answer says so) and the folder is deleted at the next load.
TEST_F(StringStorageFaultTest, ClearIsAllOrNothing) {
  const std::string aside = "." + h_.dir.filename().string() + ".cleared";
  {
    h_.files->failOn(Op::kRename, h_.dir.filename().string(), EIO);
    EXPECT_EQ(h_.run("clear"), R"([{"message":"Failed to delete storage directory.injected: Input/output error"}])");
    h_.files->clearFaults();
    EXPECT_EQ(all(h_.storage), kBefore) << "in memory";
    EXPECT_EQ(allAfterRestart(), kBefore) << "on disk";
  }
  {
    h_.files->failOn(Op::kRemoveTree, aside, EIO);
    log::ScopedCapture capture;
    EXPECT_EQ(h_.run("clear"), "[null]");
    EXPECT_TRUE(capture.sink().contains("Left the folder of a cleared string storage behind; it is deleted later: "
                                        "injected: Input/output error"))
        << ::testing::PrintToString(capture.sink().lines());
    h_.files->clearFaults();
    EXPECT_TRUE(fs::is_directory(h_.dir.parent_path() / aside));
    EXPECT_EQ(all(h_.storage), R"([null,[["inline",null],["long",null],["token",null]]])");
    EXPECT_EQ(allAfterRestart(), R"([null,[["inline",null],["long",null],["token",null]]])");
    EXPECT_FALSE(fs::exists(h_.dir.parent_path() / aside)) << "deleted by the next load";
  }
}

TEST_F(StringStorageFaultTest, ReadOnlyDirectoryLosesNothing) {
  // Every change fails as it would in a directory without write permission.
  for (Op op : {Op::kWrite, Op::kRemoveFile, Op::kRemoveTree, Op::kRename}) h_.files->failOn(op, "", EACCES);
  EXPECT_NE(h_.run("multiSet", R"([["long","s"],["inline",")" + kNewLong + R"("]])"), "[null]");
  EXPECT_NE(h_.run("multiRemove", R"(["long"])"), "[null]");
  EXPECT_NE(toJson(h_.storage.clear()), "[null]");
  EXPECT_EQ(all(h_.storage), kBefore);
  EXPECT_EQ(allAfterRestart(), kBefore);
  EXPECT_EQ(readFileText(h_.dir / valueFileName("long")), kOldLong);
}

TEST_F(StringStorageFaultTest, WritesLeaveNoTemporaryFiles) {
  ASSERT_EQ(h_.run("multiSet", R"([["long",")" + kNewLong + R"("],["x","y"]])"), "[null]");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(h_.dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{valueFileName("long"), std::string(kManifestFileName)}));
}

}  // namespace
}  // namespace quorvi::stringstore
