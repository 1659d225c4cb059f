// A failed value write or manifest write loses nothing stored before: not on
// disk, not in what later reads return, not after a restart.
#include <gtest/gtest.h>

#include "stringstore/storage_format.h"
#include "stringstore/string_storage.h"
#include "tests/stringstore/test_support.h"

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::FaultyFileLayer;
using testing::json;
using testing::Op;
using testing::readFileText;
using testing::TempDir;

const std::string kOldLong(2000, 'o');
const std::string kNewLong(3000, 'n');

class StringStorageFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run(storage_, "multiSet", R"([["inline","old"],["long",")" + kOldLong + R"("]])"), "[null]");
  }

  StringStorage open(std::shared_ptr<SharedState> shared) {
    return StringStorage({dir_, BackupExclusion::kLeaveAlone, files_, std::move(shared)});
  }
  static std::string run(StringStorage& storage, std::string_view operation, std::string_view arguments) {
    const rapidjson::Document args = json(arguments);
    if (operation == "multiSet") return toJson(storage.multiSet(args));
    if (operation == "multiRemove") return toJson(storage.multiRemove(args));
    return toJson(storage.multiGet(args));
  }
  // What multiGet answers for the two keys stored in SetUp.
  static std::string both(StringStorage& storage) { return run(storage, "multiGet", R"(["inline","long"])"); }
  const std::string kBefore = R"([null,[["inline","old"],["long",")" + kOldLong + R"("]]])";

  // A restart: a new instance with its own cache over the same files.
  std::string bothAfterRestart() {
    StringStorage fresh = open(std::make_shared<SharedState>());
    return both(fresh);
  }

  TempDir temp_;
  fs::path dir_ = temp_.path() / "storage";
  std::shared_ptr<FaultyFileLayer> files_ = std::make_shared<FaultyFileLayer>();
  std::shared_ptr<SharedState> shared_ = std::make_shared<SharedState>();
  StringStorage storage_ = open(shared_);
};

TEST_F(StringStorageFaultTest, FailedValueWriteKeepsTheOldValueEverywhere) {
  files_->failOn(Op::kWrite, valueFileName("long"), ENOSPC);
  files_->failOn(Op::kWrite, valueFileName("inline"), ENOSPC);
  EXPECT_EQ(run(storage_, "multiSet", R"([["long",")" + kNewLong + R"("],["inline",")" + kNewLong + R"("]])"),
            R"([[{"message":"Failed to write value.injected: No space left on device","key":"long"},)"
            R"({"message":"Failed to write value.injected: No space left on device","key":"inline"}]])");
  EXPECT_EQ(both(storage_), kBefore) << "the cache must not hold the value that was not written";
  EXPECT_EQ(readFileText(dir_ / valueFileName("long")), kOldLong);
  EXPECT_EQ(bothAfterRestart(), kBefore);
}

TEST_F(StringStorageFaultTest, FailedManifestWriteKeepsTheFilesTheDiskManifestNeeds) {
  files_->failOn(Op::kWrite, std::string(kManifestFileName), ENOSPC);
  EXPECT_EQ(run(storage_, "multiSet", R"([["long","short now"],["inline","new"],["added","x"]])"),
            R"([[{"message":"Failed to write manifest file.injected: No space left on device"}]])");
  // This instance keeps the changes in memory ...
  EXPECT_EQ(run(storage_, "multiGet", R"(["long","inline","added"])"),
            R"([null,[["long","short now"],["inline","new"],["added","x"]]])");
  // ... while the disk still holds everything stored before, value file included.
  EXPECT_EQ(bothAfterRestart(), kBefore);

  files_->clearFaults();
  EXPECT_EQ(run(storage_, "multiSet", R"([["other","y"]])"), "[null]");
  EXPECT_FALSE(fs::exists(dir_ / valueFileName("long"))) << "removed once the manifest no longer needs it";
  StringStorage fresh = open(std::make_shared<SharedState>());
  EXPECT_EQ(run(fresh, "multiGet", R"(["long","inline","added","other"])"),
            R"([null,[["long","short now"],["inline","new"],["added","x"],["other","y"]]])");
}

TEST_F(StringStorageFaultTest, FailedManifestWriteOnRemoveKeepsTheDiskState) {
  files_->failOn(Op::kWrite, std::string(kManifestFileName), EIO);
  EXPECT_EQ(run(storage_, "multiRemove", R"(["long","inline"])"),
            R"([[{"message":"Failed to write manifest file.injected: Input/output error"}]])");
  EXPECT_EQ(both(storage_), R"([null,[["inline",null],["long",null]]])");
  EXPECT_EQ(bothAfterRestart(), kBefore);
}

TEST_F(StringStorageFaultTest, ReadOnlyDirectoryLosesNothing) {
  // Every change fails as it would in a directory without write permission.
  for (Op op : {Op::kWrite, Op::kRemoveFile, Op::kRemoveTree}) files_->failOn(op, "", EACCES);
  EXPECT_NE(run(storage_, "multiSet", R"([["long","s"],["inline",")" + kNewLong + R"("]])"), "[null]");
  EXPECT_NE(run(storage_, "multiRemove", R"(["long"])"), "[null]");
  EXPECT_NE(toJson(storage_.clear()), "[null]");
  EXPECT_EQ(bothAfterRestart(), kBefore);
  EXPECT_EQ(readFileText(dir_ / valueFileName("long")), kOldLong);
}

TEST_F(StringStorageFaultTest, WritesLeaveNoTemporaryFiles) {
  ASSERT_EQ(run(storage_, "multiSet", R"([["long",")" + kNewLong + R"("],["x","y"]])"), "[null]");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{valueFileName("long"), std::string(kManifestFileName)}));
}

}  // namespace
}  // namespace quorvi::stringstore
