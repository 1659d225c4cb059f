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
#include "kvstore/env/env.h"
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
class DowngradeGapEnv final : public Env {
 public:
  explicit DowngradeGapEnv(std::function<void()> inGap) : inGap_(std::move(inGap)) {}
  [[nodiscard]] bool gapOpened() const { return opened_; }

  Status lock(int fd, const std::string& path, LockRequest request) override {
    if (request == LockRequest::kShared && exclusive_ && !opened_) {
      opened_ = true;
      if (Status dropped = base_->lock(fd, path, LockRequest::kUnlock); !dropped.ok()) return dropped;
      inGap_();
    }
    Status status = base_->lock(fd, path, request);
    if (status.ok()) exclusive_ = request == LockRequest::kExclusive || request == LockRequest::kExclusiveNoWait;
    return status;
  }

  Status open(const std::string& path, bool create, int* fd) override { return base_->open(path, create, fd); }
  Status close(int fd, const std::string& path) override { return base_->close(fd, path); }
  Status readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* read) override {
    return base_->readAt(fd, path, offset, buffer, length, read);
  }
  Status writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                 std::size_t length) override {
    return base_->writeAt(fd, path, offset, data, length);
  }
  Status size(int fd, const std::string& path, std::size_t* size) override { return base_->size(fd, path, size); }
  Status truncate(int fd, const std::string& path, std::size_t size) override {
    return base_->truncate(fd, path, size);
  }
  Status allocate(int fd, const std::string& path, std::size_t offset, std::size_t length, bool keepSize) override {
    return base_->allocate(fd, path, offset, length, keepSize);
  }
  Status syncData(int fd, const std::string& path) override { return base_->syncData(fd, path); }
  Status map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) override {
    return base_->map(fd, path, length, hint, address);
  }
  Status unmap(std::uint8_t* address, std::size_t length, const std::string& path) override {
    return base_->unmap(address, length, path);
  }
  Status syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) override {
    return base_->syncMapping(address, length, wait, path);
  }
  Status rename(const std::string& from, const std::string& to) override { return base_->rename(from, to); }
  Status remove(const std::string& path) override { return base_->remove(path); }
  Status syncFolder(const std::string& folder) override { return base_->syncFolder(folder); }

 private:
  Env* const base_ = Env::posix();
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
