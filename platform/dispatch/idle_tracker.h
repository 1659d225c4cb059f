#pragma once
// Counts the work outstanding in the process: tasks posted to any queue and not yet
// finished, and timers scheduled and not yet fired or cancelled. The main run loop
// uses it to stop once nothing more can happen (MainQueue::runUntilIdle).
//
// Thread-safety: every member may be called from any thread.

#include <atomic>
#include <cstdint>

namespace quorvi::dispatch {

class IdleTracker {
 public:
  // The process-wide tracker that every queue and timer reports to.
  static IdleTracker& shared();

  // One more unit of outstanding work.
  void begin();
  // One unit finished. When the count reaches zero the main run loop is woken.
  void end();

  // The number of units outstanding now.
  [[nodiscard]] std::uint64_t outstanding() const;
  [[nodiscard]] bool idle() const { return outstanding() == 0; }

 private:
  IdleTracker() = default;
  std::atomic<std::uint64_t> count_{0};
};

// Holds one unit of outstanding work for its lifetime.
class IdleToken {
 public:
  IdleToken() { IdleTracker::shared().begin(); }
  ~IdleToken() { IdleTracker::shared().end(); }
  IdleToken(const IdleToken&) = delete;
  IdleToken& operator=(const IdleToken&) = delete;
};

}  // namespace quorvi::dispatch
