// flock converts an exclusive lock to a shared one by dropping it first, so a
// read that wrote under the exclusive lock (a load's repair, the deletion of an
// expired key) and went back to its shared hold may find that another process
// wrote in between. The environment below opens that gap on purpose: when the
// store converts, it releases the lock, lets the other process write, and only
// then takes the shared lock. The read must see what the other process wrote.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "kvstore/env/env_wrapper.h"
#include "tests/kvstore/expiry_store.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore {
namespace {

using testing::putU32;
using testing::readFile;
using testing::StoreTest;
using testing::u32At;
using testing::writeExpiryStore;
using testing::writeFile;

// Passes every call to the POSIX environment; the first conversion of an
// exclusive lock to a shared one runs `inGap` between dropping the one and
// taking the other.
class DowngradeGapEnv final : public EnvWrapper {
 public:
  explicit DowngradeGapEnv(std::function<void()> inGap) : EnvWrapper(Env::posix()), inGap_(std::move(inGap)) {}
  [[nodiscard]] bool gapOpened() const { return opened_; }

  Status lock(int fd, const std::string& path, LockRequest request) override {
    if (request == LockRequest::kShared && exclusive_ && !opened_) {
      opened_ = true;
      if (Status dropped = base()->lock(fd, path, LockRequest::kUnlock); !dropped.ok()) return dropped;
      inGap_();
    }
    Status status = base()->lock(fd, path, request);
    if (status.ok()) exclusive_ = request == LockRequest::kExclusive || request == LockRequest::kExclusiveNoWait;
    return status;
  }

 private:
  std::function<void()> inGap_;
  bool exclusive_ = false;
  bool opened_ = false;
};

class LockDowngradeTest : public StoreTest {};

TEST_F(LockDowngradeTest, AReadSeesWhatAnotherProcessWroteWhileItsLockWentBackToShared) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> make;  // the files before the read
    std::string key;                                   // read in one operation; written in the gap
  };
  const Case cases[] = {
      {"an expired key deleted on sight, written anew in the gap",
       [this](const std::string& id) { writeExpiryStore(dir_.path(), id, {{"k", {0x01, 0x01, 0, 0, 0}}}); }, "k"},
      {"a load that commits a recovered length",
       [this](const std::string& id) {
         {
           auto s = open(id);
           ASSERT_TRUE(s->setString("a", "alpha"));
           ASSERT_TRUE(s->setString("b", "beta"));
         }
         auto meta = readFile(metaPath(id));
         putU32(meta, 28, u32At(readFile(dataPath(id)), 0) - 8);
         writeFile(metaPath(id), meta);
       },
       "y"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "gap" + std::to_string(n++);
    c.make(id);
    // The other process: a registry of its own, written to in the gap.
    DowngradeGapEnv env([&] {
      auto theirs = open(id, StoreMode::kMultiProcess);
      ASSERT_TRUE(theirs->setString(c.key, "theirs"));
    });
    StoreRegistry registry;
    registry.initialize(dir_.path(), 0);
    OpenOptions options;
    options.identifier = id;
    options.rootDirectory = dir_.path();
    options.mode = StoreMode::kMultiProcess;
    options.env = &env;
    auto mine = registry.open(options);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(mine->getString(c.key), "theirs");
    EXPECT_TRUE(env.gapOpened());
    auto fresh = open(id, StoreMode::kMultiProcess);
    EXPECT_EQ(fresh->getString(c.key), "theirs");
  }
}

}  // namespace
}  // namespace quorvi::kvstore
