/*
 * Tests the dispatch layer: serial queues, each running on its own worker thread, the main queue,
 * timers and the concurrent global queues. The test thread is the main thread, so main-queue work
 * runs only while it is inside run, runUntil or runUntilIdle. Several tests end in
 * MainQueue::runUntilIdle, which returns only once the IdleTracker sees no outstanding work across
 * queues and timers, so tasks still in flight cannot outlive the locals they capture.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch/global_queue.h"
#include "platform/dispatch/idle_tracker.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/dispatch/timer.h"

namespace quorvi::dispatch {
namespace {

using namespace std::chrono_literals;

TEST(DispatchSerialQueueTest, RunsTasksInOrderOnItsOwnThread) {
  auto queue = SerialQueue::create("test.serial");
  std::vector<int> seen;
  std::thread::id worker;
  for (int i = 0; i < 100; ++i) {
    // The tasks share seen and worker by reference without a lock, relying on the serial queue
    // running one task at a time.
    queue->async([&, i] {
      seen.push_back(i);
      worker = std::this_thread::get_id();
      EXPECT_TRUE(queue->isCurrent());
    });
  }
  // An empty sync task returns only after all 100 earlier async tasks, since the serial queue runs
  // them in order.
  sync(*queue, [] {});
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
  // The tasks ran on the queue's worker, not on the calling thread.
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchSerialQueueTest, SyncRethrowsAndRunsInlineOnItsOwnQueue) {
  auto queue = SerialQueue::create("test.sync");
  // An exception thrown inside the task reaches the caller of sync.
  EXPECT_THROW(sync(*queue, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  int value = 0;
  // A sync call from the queue's own task must run inline instead of deadlocking.
  sync(*queue, [&] { sync(*queue, [&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(DispatchMainQueueTest, RunOnMainAndWaitFromAnotherThread) {
  ASSERT_TRUE(isMainThread());
  std::atomic<bool> ranOnMain{false};
  std::thread other([&] {
    EXPECT_FALSE(isMainThread());
    // Blocks this thread until the main thread, draining its queue in runUntil below, runs the
    // task.
    runOnMainAndWait([&] { ranOnMain = isMainThread(); });
    // Only reached after the main thread ran the task.
    EXPECT_TRUE(ranOnMain.load());
  });
  // The other thread's post counts as outstanding work, but it may not have posted
  // yet; run until the thread is done with it.
  std::atomic<bool> joined{false};
  // Joining on a helper keeps the main thread free to run the posted task; wake makes runUntil
  // recheck its predicate once joined is set.
  std::thread joiner([&] {
    other.join();
    joined = true;
    MainQueue::shared().wake();
  });
  MainQueue::shared().runUntil([&] { return joined.load(); });
  joiner.join();
  EXPECT_TRUE(ranOnMain.load());
}

TEST(DispatchMainQueueTest, MainWaitingOnAQueueThatWaitsOnMainDoesNotDeadlock) {
  auto queue = SerialQueue::create("test.chain");
  std::vector<std::string> steps;
  // The main thread waits in sync while the queue's task waits on the main thread; the expected
  // order shows the main task still ran during that wait.
  sync(*queue, [&] {
    steps.push_back("queue");
    runOnMainAndWait([&] { steps.push_back(isMainThread() ? "main" : "not main"); });
    steps.push_back("queue again");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"queue", "main", "queue again"}));
}

TEST(DispatchMainQueueTest, RunUntilIdleWaitsForWorkSpreadOverQueuesAndTimers) {
  auto first = SerialQueue::create("test.first");
  auto second = SerialQueue::create("test.second");
  std::vector<std::string> steps;  // touched only on the main thread
  // Four hops: first queue, a 5 ms timer on second, the utility global queue, then main.
  // runUntilIdle must count each pending hop and the timer, or it would return before "main" is
  // pushed.
  first->async([&] {
    scheduleTimer(second, 5ms, [&] {
      globalQueue(Priority::kUtility)->async([&] {
        MainQueue::shared().async([&] { steps.push_back("main"); });
      });
    });
  });
  MainQueue::shared().runUntilIdle();
  EXPECT_EQ(steps, std::vector<std::string>{"main"});
  EXPECT_TRUE(IdleTracker::shared().idle());
}

TEST(DispatchMainQueueTest, QuitEndsRun) {
  int ran = 0;
  MainQueue::shared().async([&] { ++ran; });
  // Quit is queued after the counting task, so run returns after exactly one increment.
  MainQueue::shared().async([&] { MainQueue::shared().quit(); });
  MainQueue::shared().run();
  EXPECT_EQ(ran, 1);
  // Drains whatever is left so later tests start idle.
  MainQueue::shared().runUntilIdle();
}

TEST(DispatchTimerTest, FireInDueOrderAndCancelledOnesNever) {
  auto queue = SerialQueue::create("test.timers");
  std::vector<int> fired;  // touched only on `queue`
  // Scheduled out of due order: the two 0 ms timers fire in the order they were scheduled, then
  // the 30 ms one.
  scheduleTimer(queue, 30ms, [&] { fired.push_back(3); });
  scheduleTimer(queue, 0ms, [&] { fired.push_back(1); });
  scheduleTimer(queue, 0ms, [&] { fired.push_back(2); });
  const TimerId cancelled = scheduleTimer(queue, 10ms, [&] { fired.push_back(99); });
  // Cancelling succeeds once; the second call finds no timer.
  EXPECT_TRUE(cancelTimer(cancelled));
  EXPECT_FALSE(cancelTimer(cancelled));
  // runUntilIdle waits for the timers to come due; the empty sync then waits for the last pushed
  // task to finish on queue before fired is read.
  MainQueue::shared().runUntilIdle();
  sync(*queue, [] {});
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(DispatchTimerTest, TimerForAQueueThatIsGoneIsDropped) {
  bool fired = false;
  {
    auto queue = SerialQueue::create("test.gone");
    // The queue's last reference goes at the closing brace, before the timer is due, and the
    // timer's task is then not run.
    scheduleTimer(queue, 20ms, [&] { fired = true; });
  }
  MainQueue::shared().runUntilIdle();
  EXPECT_FALSE(fired);
}

TEST(DispatchGlobalQueueTest, RunsTasksSideBySide) {
  auto queue = globalQueue(Priority::kDefault);
  std::promise<void> secondStarted;
  auto secondStartedFuture = secondStarted.get_future();
  std::promise<bool> firstSawSecond;
  auto result = firstSawSecond.get_future();
  // The first task can only finish once the second has started: both must run at once.
  queue->async([&] {
    // The 60 s cap turns a queue that ran tasks one at a time into a false result instead of a
    // hang.
    firstSawSecond.set_value(secondStartedFuture.wait_for(60s) == std::future_status::ready);
  });
  queue->async([&] { secondStarted.set_value(); });
  EXPECT_TRUE(result.get());
  // Waits for both tasks to be done before the promises go out of scope.
  MainQueue::shared().runUntilIdle();
}

}  // namespace
}  // namespace quorvi::dispatch
