#pragma once
// The queue abstraction shared by the main queue, serial queues and global queues.
//
// A queue runs tasks posted with async(). Every task posted to any queue is counted
// by the IdleTracker from the moment it is posted until it has finished, so that a
// host can tell when all work in the process has drained.
//
// Thread-safety: every member may be called from any thread.

#include <functional>
#include <memory>
#include <string_view>

namespace quorvi::dispatch {

using Task = std::function<void()>;

class Queue {
 public:
  virtual ~Queue() = default;

  // Posts `task` to run later on this queue. Never runs it inline.
  virtual void async(Task task) = 0;

  // True when the calling thread is currently running a task of this queue (for
  // the main queue: when the calling thread is the main thread).
  [[nodiscard]] virtual bool isCurrent() const = 0;

  // The label given at creation, for logs and thread names.
  [[nodiscard]] virtual std::string_view label() const = 0;
};

// Runs `task` on `queue` and returns once it has finished, rethrowing what it threw.
// Runs inline when the caller is already on `queue`. When the caller is the main
// thread and `queue` is another queue, the main thread keeps running main-queue
// tasks while it waits, so work on `queue` that itself waits for the main thread
// cannot deadlock.
void sync(Queue& queue, const Task& task);

}  // namespace quorvi::dispatch
