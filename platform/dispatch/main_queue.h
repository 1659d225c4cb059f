#pragma once
// The main thread's run loop.
//
// The main thread is the process's initial thread (the one `main` runs on). Tasks
// posted to the main queue run only while that thread runs the loop: run(),
// runUntil() or runUntilIdle(). Nothing runs them otherwise, so a program (or a
// test) that posts to the main queue must run the loop on its main thread.
//
// Thread-safety: async(), wake() and quit() may be called from any thread; the run
// functions only from the main thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/queue.h"

namespace quorvi::dispatch {

// True on the process's initial thread.
[[nodiscard]] bool isMainThread();

class MainQueue final : public Queue {
 public:
  // The process-wide main queue.
  static MainQueue& shared();
  // The same queue as a shared pointer (it is never destroyed), for APIs that keep
  // queues by shared pointer.
  static std::shared_ptr<Queue> sharedPtr();

  void async(Task task) override;
  [[nodiscard]] bool isCurrent() const override { return isMainThread(); }
  [[nodiscard]] std::string_view label() const override { return "main"; }

  // Runs tasks until quit() is called. Main thread only.
  void run();
  // Makes the innermost run() return after the task in progress.
  void quit();

  // Runs tasks until `done()` returns true. `done` is evaluated before each task and
  // after every wake-up, with the queue's mutex held: it must be a cheap check that
  // posts nothing. Whoever makes it true must call wake() afterwards. Main thread
  // only.
  void runUntil(const std::function<bool()>& done);

  // Runs tasks until no work is outstanding anywhere in the process (see
  // IdleTracker): the main queue is empty and every other queue and timer is idle.
  // Main thread only.
  void runUntilIdle();

  // Runs the tasks posted so far without waiting for more; returns how many ran.
  // Main thread only.
  std::size_t drain();

  // Wakes the loop so that it re-evaluates its stop condition.
  void wake();

 private:
  MainQueue() = default;
  // Runs one task if one is queued; `lock` is held on entry and on return.
  bool runOne(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Task> tasks_;
  int quitRequests_ = 0;
};

// Runs `task` on the main thread and waits for it; inline when called on the main
// thread. Other threads block until the main thread runs its loop.
void runOnMainAndWait(const Task& task);

}  // namespace quorvi::dispatch
