#include "platform/dispatch/main_queue.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <future>

#include "platform/dispatch/idle_tracker.h"

namespace quorvi::dispatch {

bool isMainThread() {
  // On Linux the initial thread's id equals the process id; this holds no matter
  // which thread first touched the main queue.
  static thread_local const bool isMain = ::syscall(SYS_gettid) == ::getpid();
  return isMain;
}

MainQueue& MainQueue::shared() {
  // Never destroyed, so that late posts during static destruction stay harmless.
  static MainQueue* queue = new MainQueue();
  return *queue;
}

std::shared_ptr<Queue> MainQueue::sharedPtr() {
  static const std::shared_ptr<Queue> pointer(&shared(), [](Queue*) {});
  return pointer;
}

void MainQueue::async(Task task) {
  IdleTracker::shared().begin();
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wakeup_.notify_all();
}

void MainQueue::wake() {
  // Taking the mutex orders the notification after a waiter's check of its condition.
  std::lock_guard lock(mutex_);
  wakeup_.notify_all();
}

bool MainQueue::runOne(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  Task task = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  {
    // Reports the task finished (also when it throws) before the lock is taken
    // again: reaching zero wakes the loop, which needs the lock.
    struct Finish {
      ~Finish() { IdleTracker::shared().end(); }
    } finish;
    // The task is destroyed before the tracker is told, so that whatever it
    // captured is gone by the time the process may count as idle.
    Task running = std::move(task);
    running();
  }
  lock.lock();
  return true;
}

void MainQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (quitRequests_ > 0) {
      --quitRequests_;
      return;
    }
    if (!runOne(lock)) wakeup_.wait(lock);
  }
}

void MainQueue::quit() {
  std::lock_guard lock(mutex_);
  ++quitRequests_;
  wakeup_.notify_all();
}

void MainQueue::runUntil(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Evaluated under the mutex: whoever makes done() true calls wake(), which
    // needs the mutex, so the wake-up cannot fall between this check and the wait.
    if (done()) return;
    if (!runOne(lock)) wakeup_.wait(lock);
  }
}

void MainQueue::runUntilIdle() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (runOne(lock)) continue;
    if (IdleTracker::shared().idle()) return;
    // The tracker wakes us when the count drops to zero (under this mutex), and
    // every post wakes us too.
    wakeup_.wait(lock, [this] { return !tasks_.empty() || IdleTracker::shared().idle(); });
  }
}

std::size_t MainQueue::drain() {
  std::unique_lock lock(mutex_);
  std::size_t limit = tasks_.size();
  std::size_t ran = 0;
  while (ran < limit && runOne(lock)) ++ran;
  return ran;
}

void runOnMainAndWait(const Task& task) { sync(MainQueue::shared(), task); }

void sync(Queue& queue, const Task& task) {
  if (queue.isCurrent()) {
    task();
    return;
  }
  if (isMainThread()) {
    // Keep serving the main queue while waiting, so that the task may itself wait
    // for the main thread.
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    queue.async([&] {
      try {
        task();
      } catch (...) {
        error = std::current_exception();
      }
      finished.store(true, std::memory_order_release);
      MainQueue::shared().wake();
    });
    MainQueue::shared().runUntil([&] { return finished.load(std::memory_order_acquire); });
    if (error) std::rethrow_exception(error);
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> result = done->get_future();
  queue.async([&task, done] {
    try {
      task();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  result.get();
}

}  // namespace quorvi::dispatch
