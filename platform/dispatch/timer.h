#pragma once
// One-shot timers that post a task to a queue once a delay has passed.
//
// A scheduled timer counts as outstanding work for the IdleTracker until it fires
// (its task is posted) or is cancelled. The queue is held weakly: when it is gone
// by the time the timer is due, the task is dropped.
//
// Thread-safety: every function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/dispatch/queue.h"

namespace quorvi::dispatch {

using TimerId = std::uint64_t;

// Schedules `task` to be posted to `queue` after `delay` (a negative delay counts as
// zero). Timers due at the same time fire in the order they were scheduled.
TimerId scheduleTimer(const std::shared_ptr<Queue>& queue, std::chrono::milliseconds delay,
                      Task task);

// Cancels a timer that has not fired yet. Returns true when it was still pending.
bool cancelTimer(TimerId id);

}  // namespace quorvi::dispatch
