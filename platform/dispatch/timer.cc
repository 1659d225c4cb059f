/*
 * Runs delayed tasks from one background thread that starts on the first schedule. pending_ orders
 * timers by due time and then id, and byId_ maps each id back to its key so cancel can find it. A
 * timer counts as outstanding work from schedule until it is cancelled or fires. Firing posts its
 * task to its queue, which counts the task again on its own.
 */
#include "platform/dispatch/timer.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/dispatch/idle_tracker.h"

namespace quorvi::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

// One thread that sleeps until the earliest due timer and posts its task.
class TimerService {
 public:
  static TimerService& shared() {
    // Never destroyed: its thread may be waiting when static destruction begins.
    static TimerService* service = new TimerService();
    return *service;
  }

  TimerId schedule(const std::shared_ptr<Queue>& queue, std::chrono::milliseconds delay,
                   Task task) {
    // A negative delay is clamped to zero, so the timer is due at once.
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    IdleTracker::shared().begin();
    std::lock_guard lock(mutex_);
    // Ids start at 1 and only grow, so 0 never names a timer.
    const TimerId id = ++lastId_;
    // Ordered by (due time, id): equal due times fire in scheduling order.
    const Key key{Clock::now() + delay, id};
    pending_.emplace(key, Entry{queue, std::move(task)});
    byId_.emplace(id, key);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    wakeup_.notify_all();
    return id;
  }

  bool cancel(TimerId id) {
    Task dropped;
    {
      std::lock_guard lock(mutex_);
      auto found = byId_.find(id);
      // An unknown id, or one that has already fired, returns false and leaves the count alone.
      if (found == byId_.end()) return false;
      auto entry = pending_.find(found->second);
      dropped = std::move(entry->second.task);
      pending_.erase(entry);
      byId_.erase(found);
    }
    dropped = nullptr;  // destroyed outside the lock
    IdleTracker::shared().end();
    return true;
  }

 private:
  using Key = std::pair<Clock::time_point, TimerId>;
  struct Entry {
    // The timer does not keep its queue alive: if the queue is gone when the timer is due, the
    // task is dropped, but its unit of work is still ended.
    std::weak_ptr<Queue> queue;
    Task task;
  };

  void loop() {
    ::pthread_setname_np(::pthread_self(), "timers");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (pending_.empty()) {
        wakeup_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      const Clock::time_point due = first->first.first;  // the node may go while waiting
      if (Clock::now() < due) {
        // An early wake-up, from a new timer or a spurious one, loops back because the earliest
        // entry may have changed.
        wakeup_.wait_until(lock, due);
        continue;
      }
      Entry entry = std::move(first->second);
      byId_.erase(first->first.second);
      pending_.erase(first);
      lock.unlock();
      // async() raises the queue's own count before end() lowers this one, so the total does not
      // pass through zero in between.
      if (auto queue = entry.queue.lock()) queue->async(std::move(entry.task));
      entry.task = nullptr;
      IdleTracker::shared().end();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::map<Key, Entry> pending_;
  std::map<TimerId, Key> byId_;
  TimerId lastId_ = 0;
  bool started_ = false;
};

}  // namespace

TimerId scheduleTimer(const std::shared_ptr<Queue>& queue, std::chrono::milliseconds delay,
                      Task task) {
  return TimerService::shared().schedule(queue, delay, std::move(task));
}

bool cancelTimer(TimerId id) { return TimerService::shared().cancel(id); }

}  // namespace quorvi::dispatch
