/*
 * Keeps one atomic count of outstanding work for the whole process, and the end() that brings it
 * from one to zero wakes the main queue so runUntilIdle() can return.
 */
#include "platform/dispatch/idle_tracker.h"

#include <cstdlib>

#include "platform/dispatch/main_queue.h"
#include "util/log/log_sink.h"

namespace quorvi::dispatch {

IdleTracker& IdleTracker::shared() {
  // Never destroyed: queues and timers may still report during static destruction.
  static IdleTracker* tracker = new IdleTracker();
  return *tracker;
}

void IdleTracker::begin() { count_.fetch_add(1, std::memory_order_acq_rel); }

void IdleTracker::end() {
  const std::uint64_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  // fetch_sub returns the old value, so zero here means an end() with no matching begin().
  if (before == 0) {
    log::writeLine("[E] <dispatch> IdleTracker::end without a matching begin");
    std::abort();
  }
  if (before == 1) MainQueue::shared().wake();
}

std::uint64_t IdleTracker::outstanding() const { return count_.load(std::memory_order_acquire); }

}  // namespace quorvi::dispatch
