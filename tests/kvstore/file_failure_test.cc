// A store whose file calls fail (through FaultEnv): every failure reaches the
// caller as a Status, nothing acknowledged is lost, and the store takes writes
// again once the cause is gone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "kvstore/env/fault_env.h"
#include "kvstore/store_instance_internal.h"
#include "kvstore/write_back_copy.h"
#include "tests/kvstore/store_fixture.h"

namespace quorvi::kvstore::testing {
namespace {

class FileFailureTest : public StoreTest {
 protected:
  // The store opened through `env`.
  OpenedStore openWith(Env& env, std::optional<std::string> key = std::nullopt, const std::string& id = "s") {
    OpenedStore opened;
    opened.registry = std::make_unique<StoreRegistry>();
    opened.registry->initialize(dir_.path(), 0);
    opened.registry->setEnv(&env);
    OpenOptions options;
    options.identifier = id;
    options.rootDirectory = dir_.path();
    options.encryptionKey = std::move(key);
    opened.store = opened.registry->open(options);
    return opened;
  }

  // Eight keys of growing length, written and flushed without faults.
  Values seed(std::optional<std::string> key = std::nullopt) {
    auto store = key ? openStore(dir_.path(), "s", StoreMode::kSingleProcess, 0, key) : open();
    for (int i = 0; i < 8; ++i) {
      const std::string name = "seed" + std::to_string(i);
      EXPECT_TRUE(store->setString(name, name + std::string(60 + 50 * static_cast<std::size_t>(i), 'v')));
    }
    EXPECT_TRUE(store->sync(true));
    return readValues(*store.store);
  }

  Values reopenValues(std::optional<std::string> key = std::nullopt) {
    auto store = key ? openStore(dir_.path(), "s", StoreMode::kSingleProcess, 0, key) : open();
    return readValues(*store.store);
  }

  [[nodiscard]] std::string copyPath() const { return dataPath() + kWriteBackSuffix; }
};

// The meta file cannot be opened or mapped while the data file can: the load
// fails (it never discards the content it cannot check), writes say why, and
// the content is all there once the meta file can be used again.
TEST_F(FileFailureTest, AMetaFileThatCannotBeUsedFailsTheLoadAndKeepsTheContent) {
  struct Case {
    const char* name;
    FileCall kind;
    std::uint64_t nth;  // the data file comes first, the meta file second
    int error;
  } cases[] = {
      {"descriptors exhausted", FileCall::kOpen, 2, EMFILE},
      {"permission", FileCall::kOpen, 2, EACCES},
      {"I/O error on open", FileCall::kOpen, 2, EIO},
      {"no memory to map", FileCall::kMap, 2, ENOMEM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const Values seeded = seed();
    {
      FaultEnv env;
      env.inject({c.kind, c.nth, c.error, true});
      auto store = openWith(env);
      const Status set = store->setString("new", "value");
      EXPECT_FALSE(set.ok());
      EXPECT_EQ(set.errorNumber(), c.error) << set.toString();
      EXPECT_NE(set.message().find(metaPath()), std::string::npos) << set.toString();
      EXPECT_FALSE(store->clearAll().ok());
      EXPECT_FALSE(store->trim().ok());
      EXPECT_FALSE(store->recrypt(std::string_view("other key")).ok());
      EXPECT_FALSE(store->remove("seed1").ok());
    }
    EXPECT_EQ(reopenValues(), seeded);
  }
}

// A load that failed is tried again by the next operation: a store whose first
// open met a full disk works once space is back, in the same process.
TEST_F(FileFailureTest, AStoreWhoseFirstOpenFailedWorksOnceTheCauseIsGone) {
  FaultEnv env;
  env.inject({FileCall::kAllocate, 1, ENOSPC, true});
  auto store = openWith(env);
  const Status refused = store->setString("k", "v");
  EXPECT_EQ(refused.errorNumber(), ENOSPC) << refused.toString();
  EXPECT_FALSE(store->contains("k"));
  env.inject({});  // space is back
  EXPECT_TRUE(store->setString("k", "v"));
  EXPECT_EQ(store->getString("k"), "v");
  store.store.reset();
  store.registry.reset();
  EXPECT_EQ(reopenValues(), (Values{{"k", "v"}}));
}

// A remap that fails (growth, or the shrink of a clear) keeps the old mapping:
// the keys stay readable, a delete is written, and nothing comes back later.
TEST_F(FileFailureTest, AFailedRemapKeepsTheMappingAndTheIndex) {
  Values seeded = seed();
  FaultEnv env;
  {
    auto store = openWith(env);
    ASSERT_EQ(store->count(), seeded.size());
    env.inject({FileCall::kMap, env.calls(FileCall::kMap) + 1, ENOMEM, false});
    const Status grown = store->setString("big", std::string(64 * 1024, 'b'));
    EXPECT_EQ(grown.errorNumber(), ENOMEM) << grown.toString();
    EXPECT_EQ(readValues(*store.store), seeded);
    EXPECT_TRUE(store->remove("seed3"));
    EXPECT_FALSE(store->contains("seed3"));
    seeded.erase("seed3");
    EXPECT_EQ(readValues(*store.store), seeded);
    // Grown for real, then cleared with the shrink's mapping refused.
    ASSERT_TRUE(store->setString("big", std::string(64 * 1024, 'b')));
    env.inject({FileCall::kMap, env.calls(FileCall::kMap) + 1, ENOMEM, false});
    EXPECT_TRUE(store->clearAll());
    EXPECT_TRUE(store->allKeys().empty());
    EXPECT_TRUE(store->setString("after", "clear"));
  }
  EXPECT_EQ(reopenValues(), (Values{{"after", "clear"}}));
}

// A write-back whose copy cannot be written or flushed does not start: the
// data file is left as it was, and every key is there after a reopen.
TEST_F(FileFailureTest, AWriteBackWithoutItsCopyLeavesTheContentAlone) {
  struct Case {
    const char* name;
    FileCall kind;
    int error;
  } cases[] = {
      {"full disk writing the copy", FileCall::kWrite, ENOSPC},
      {"I/O error writing the copy", FileCall::kWrite, EIO},
      {"I/O error flushing the copy", FileCall::kSync, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    const Values seeded = seed();
    const auto data = readFile(dataPath());
    {
      FaultEnv env;
      env.inject({c.kind, 1, c.error, true});
      auto store = openWith(env);
      const std::string_view gone[] = {"seed2", "seed5"};
      const Status removed = store->removeKeys(gone);
      EXPECT_EQ(removed.errorNumber(), c.error) << removed.toString();
      EXPECT_EQ(readValues(*store.store), seeded);
    }
    EXPECT_EQ(readFile(dataPath()), data);
    EXPECT_EQ(reopenValues(), seeded);
  }
}

// The copy of a single-key rewrite is flushed before the content is touched.
TEST_F(FileFailureTest, TheCopyOfASingleKeyRewriteIsFlushed) {
  FaultEnv env;
  auto store = openWith(env);
  ASSERT_TRUE(store->setString("only", "first"));
  const std::uint64_t before = env.calls(FileCall::kSync);
  ASSERT_TRUE(store->setString("only", "second"));
  EXPECT_EQ(env.calls(FileCall::kSync), before + 1);
}

// A failed flush is reported, keeps the write-back copy it protects, and
// makes the store refuse writes until it is opened again.
TEST_F(FileFailureTest, AFailedFlushIsReportedAndStopsWritesUntilReopened) {
  const Values seeded = seed();
  {
    FaultEnv env;
    auto store = openWith(env);
    ASSERT_EQ(store->count(), seeded.size());
    env.inject({FileCall::kMapSync, env.calls(FileCall::kMapSync) + 1, EIO, false});
    const Status synced = store->sync(true);
    EXPECT_EQ(synced.errorNumber(), EIO) << synced.toString();
    const Status refused = store->setString("later", "x");
    EXPECT_EQ(refused.code(), Status::Code::kRefused) << refused.toString();
    EXPECT_NE(refused.message().find("flush"), std::string::npos) << refused.toString();
    EXPECT_EQ(readValues(*store.store), seeded);
  }
  {
    FaultEnv env;
    auto store = openWith(env);
    ASSERT_EQ(store->count(), seeded.size());
    // The first flush of the write-back makes its mark durable; the second,
    // after the content is rewritten, fails.
    env.inject({FileCall::kMapSync, env.calls(FileCall::kMapSync) + 2, EIO, false});
    const std::string_view gone[] = {"seed2", "seed5"};
    EXPECT_EQ(store->removeKeys(gone).errorNumber(), EIO);
    bool present = false;
    EXPECT_TRUE(readWriteBackCopy(Env::posix(), copyPath(), present).has_value())
        << "the copy goes with the failed flush";
  }
  // Opened again: the store writes, and every key is there but the two whose
  // removal was written before the flush failed, which may be either way.
  auto store = open();
  EXPECT_TRUE(store->setString("later", "x"));
  Values now = readValues(*store.store);
  now.erase("later");
  for (const auto& [key, value] : seeded) {
    if (key == "seed2" || key == "seed5") continue;
    EXPECT_EQ(now[key], value) << key;
  }
}

// A growth that the disk refuses is reported with the file, the size and the
// reason in the form the format's log text gives.
TEST_F(FileFailureTest, ARefusedGrowthSaysWhichFileAndSize) {
  seed();
  FaultEnv env;
  auto store = openWith(env);
  ASSERT_EQ(store->count(), 8u);
  env.inject({FileCall::kAllocate, env.calls(FileCall::kAllocate) + 1, ENOSPC, false});
  EXPECT_EQ(store->setString("big", std::string(64 * 1024, 'b')).errorNumber(), ENOSPC);
  EXPECT_TRUE(capture_.sink().contains("fail to truncate [" + dataPath() + "] to size"));
  EXPECT_FALSE(capture_.sink().contains("fail to allocate"));
}

// A mapping that fails while the file is sized gives its lock back before the
// descriptor is closed (never unlocking a closed, maybe reused, descriptor).
TEST_F(FileFailureTest, AFailedFirstMappingNeverUnlocksAClosedDescriptor) {
  FaultEnv env;
  env.inject({FileCall::kMap, 1, ENOMEM, false});
  auto store = openWith(env);
  EXPECT_TRUE(store->setString("k", "v"));  // loaded again by the operation
  EXPECT_FALSE(capture_.sink().contains("Bad file descriptor"));
}

// A sparse data file gets every block when it is loaded: writing through the
// mapping into a hole would fault once the disk is full.
TEST_F(FileFailureTest, ASparseDataFileGetsItsBlocksWhenLoaded) {
  seed();
  {
    auto store = open();
    ASSERT_TRUE(store->setString("big", std::string(256 * 1024, 'b')));
    ASSERT_TRUE(store->sync(true));
  }
  const int fd = ::open(dataPath().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  // Holes in the free space past the content, as a sparse copy leaves them.
  const off_t size = st.st_size;
  ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, size / 2, size / 2), 0);
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_LT(st.st_blocks * 512, size);
  {
    auto store = open();
    EXPECT_EQ(store->getString("seed0")->substr(0, 5), "seed0");
  }
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_GE(st.st_blocks * 512, size);
  ::close(fd);
}

// After a write-back the copy file holds no blocks and no bytes.
TEST_F(FileFailureTest, TheWriteBackCopyHoldsNoBlocksAtRest) {
  seed();
  auto store = open();
  const std::string_view gone[] = {"seed2", "seed5"};
  ASSERT_TRUE(store->removeKeys(gone));
  ASSERT_TRUE(store->trim());
  struct stat st {};
  ASSERT_EQ(::stat(copyPath().c_str(), &st), 0) << "the name stays for the next write-back";
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_blocks, 0);
}

// Memory that cannot be had while records are walked is no decode failure: it
// must never make the store refuse writes as if its content were damaged.
TEST(RecordStepTest, OnlyARecordErrorCountsAsContentThatDoesNotDecode) {
  const Status damaged = detail::recordStep("decode", [] { throw RecordError("record 3 runs past the end"); });
  EXPECT_EQ(damaged.code(), Status::Code::kCorruption);
  EXPECT_EQ(damaged.message(), "record 3 runs past the end");
  const Status noMemory = detail::recordStep("decode", [] { throw std::bad_alloc(); });
  EXPECT_EQ(noMemory.code(), Status::Code::kIoError);
  EXPECT_EQ(noMemory.errorNumber(), ENOMEM);
  EXPECT_THROW((void)detail::recordStep("decode", [] { throw std::logic_error("a bug"); }), std::logic_error);
  EXPECT_TRUE(detail::recordStep("decode", [] {}).ok());
}

}  // namespace
}  // namespace quorvi::kvstore::testing
