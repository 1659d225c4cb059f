// The store mutex: recursive, released by the last unlock of its holder; where
// assertions are on, an unlock by another thread and an assertHeld() without
// the mutex abort with a message instead of passing unseen.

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

TEST_F(MutexDeathTest, LockingAgainNestsUntilTheLastUnlock) {
  Mutex mutex;
  const auto takenByAnotherThread = [&mutex] {
    bool taken = false;
    std::thread other([&] {
      taken = mutex.tryLock();
      if (taken) mutex.unlock();
    });
    other.join();
    return taken;
  };
  mutex.lock();
  mutex.lock();  // the holder locks again without blocking
  mutex.unlock();
  mutex.assertHeld();  // one of two locks undone: still held
  EXPECT_FALSE(takenByAnotherThread());
  mutex.unlock();
  EXPECT_TRUE(takenByAnotherThread());
  EXPECT_DEATH(mutex.assertHeld(), "expected to be held by the calling thread");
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
