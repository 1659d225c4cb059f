// The store mutex: where assertions are on it knows its owner, so a second
// lock by the holder, an unlock by another thread and an assertHeld() without
// the mutex abort with a message instead of deadlocking or passing unseen.

#include "kvstore/mutex.h"

#include <thread>

#include "gtest/gtest.h"

namespace quorvi::kvstore {
namespace {

class MutexDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Mutex::checksOwner()) GTEST_SKIP() << "this build does not check the owner (NDEBUG without assertions)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(MutexDeathTest, AssertHeldPassesOnlyForTheHoldingThread) {
  Mutex mutex;
  {
    const MutexLock lock(mutex);
    mutex.assertHeld();  // held by this thread: passes
  }
  EXPECT_DEATH(mutex.assertHeld(), "expected to be held by the calling thread");
  EXPECT_DEATH(
      {
        const MutexLock lock(mutex);
        std::thread other([&mutex] { mutex.assertHeld(); });
        other.join();
      },
      "expected to be held by the calling thread");
}

TEST_F(MutexDeathTest, LockingAgainOnTheHoldingThreadAborts) {
  Mutex mutex;
  EXPECT_DEATH(
      {
        const MutexLock lock(mutex);
        const MutexLock again(mutex);
      },
      "locked again by the thread that holds it");
}

TEST_F(MutexDeathTest, UnlockByAnotherThreadAborts) {
  Mutex mutex;
  EXPECT_DEATH(
      {
        mutex.lock();
        std::thread other([&mutex] { mutex.unlock(); });
        other.join();
      },
      "unlocked by a thread that does not hold it");
}

}  // namespace
}  // namespace quorvi::kvstore
