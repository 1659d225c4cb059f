// A failed value write or manifest write loses nothing stored before: not on
// disk, not in what later reads return, not after a restart.
#include <gtest/gtest.h>

#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::Op;
using testing::readFileText;
using testing::runOperation;
using testing::StorageHarness;

const std::string kOldLong(2000, 'o');
const std::string kNewLong(3000, 'n');

class StringStorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h_.run("multiSet", R"([["inline","old"],["long",")" + kOldLong + R"("]])"), "[null]");
  }

  // What multiGet answers for the two keys stored in SetUp.
  static std::string both(StringStorage& storage) {
    return runOperation(storage, "multiGet", R"(["inline","long"])");
  }
  const std::string kBefore = R"([null,[["inline","old"],["long",")" + kOldLong + R"("]]])";

  // A restart: a new instance with its own cache over the same files.
  std::string bothAfterRestart() {
    StringStorage fresh = h_.openElsewhere();
    return both(fresh);
  }

  StorageHarness h_;
};

TEST_F(StringStorageFaultTest, FailedValueWriteKeepsTheOldValueEverywhere) {
  h_.files->failOn(Op::kWrite, valueFileName("long"), ENOSPC);
  h_.files->failOn(Op::kWrite, valueFileName("inline"), ENOSPC);
  EXPECT_EQ(h_.run("multiSet", R"([["long",")" + kNewLong + R"("],["inline",")" + kNewLong + R"("]])"),
            R"([[{"message":"Failed to write value.injected: No space left on device","key":"long"},)"
            R"({"message":"Failed to write value.injected: No space left on device","key":"inline"}]])");
  EXPECT_EQ(both(h_.storage), kBefore) << "the cache must not hold the value that was not written";
  EXPECT_EQ(readFileText(h_.dir / valueFileName("long")), kOldLong);
  EXPECT_EQ(bothAfterRestart(), kBefore);
}

TEST_F(StringStorageFaultTest, FailedManifestWriteKeepsTheFilesTheDiskManifestNeeds) {
  h_.files->failOn(Op::kWrite, std::string(kManifestFileName), ENOSPC);
  EXPECT_EQ(h_.run("multiSet", R"([["long","short now"],["inline","new"],["added","x"]])"),
            R"([[{"message":"Failed to write manifest file.injected: No space left on device"}]])");
  // This instance keeps the changes in memory ...
  EXPECT_EQ(h_.run("multiGet", R"(["long","inline","added"])"),
            R"([null,[["long","short now"],["inline","new"],["added","x"]]])");
  // ... while the disk still holds everything stored before, value file included.
  EXPECT_EQ(bothAfterRestart(), kBefore);

  h_.files->clearFaults();
  EXPECT_EQ(h_.run("multiSet", R"([["other","y"]])"), "[null]");
  EXPECT_FALSE(fs::exists(h_.dir / valueFileName("long"))) << "removed once the manifest no longer needs it";
  StringStorage fresh = h_.openElsewhere();
  EXPECT_EQ(runOperation(fresh, "multiGet", R"(["long","inline","added","other"])"),
            R"([null,[["long","short now"],["inline","new"],["added","x"],["other","y"]]])");
}

TEST_F(StringStorageFaultTest, FailedManifestWriteOnRemoveKeepsTheDiskState) {
  h_.files->failOn(Op::kWrite, std::string(kManifestFileName), EIO);
  EXPECT_EQ(h_.run("multiRemove", R"(["long","inline"])"),
            R"([[{"message":"Failed to write manifest file.injected: Input/output error"}]])");
  EXPECT_EQ(both(h_.storage), R"([null,[["inline",null],["long",null]]])");
  EXPECT_EQ(bothAfterRestart(), kBefore);
}

TEST_F(StringStorageFaultTest, ReadOnlyDirectoryLosesNothing) {
  // Every change fails as it would in a directory without write permission.
  for (Op op : {Op::kWrite, Op::kRemoveFile, Op::kRemoveTree}) h_.files->failOn(op, "", EACCES);
  EXPECT_NE(h_.run("multiSet", R"([["long","s"],["inline",")" + kNewLong + R"("]])"), "[null]");
  EXPECT_NE(h_.run("multiRemove", R"(["long"])"), "[null]");
  EXPECT_NE(toJson(h_.storage.clear()), "[null]");
  EXPECT_EQ(bothAfterRestart(), kBefore);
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
