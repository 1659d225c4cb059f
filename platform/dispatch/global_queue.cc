/*
 * Provides the process-wide concurrent queues, one per Priority, each a ConcurrentQueue whose
 * fixed worker threads pop from one shared FIFO. globalQueue() creates a priority's queue on first
 * use under a static mutex and returns that same pointer afterwards. Each posted task counts in
 * IdleTracker from async() until a worker has run it and released it.
 */
#include "platform/dispatch/global_queue.h"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/idle_tracker.h"

namespace quorvi::dispatch {
namespace {

// Each worker sets this to its own pool, so isCurrent() is true only on that pool's threads.
thread_local const Queue* currentPool = nullptr;

// A fixed pool of workers taking tasks from one FIFO.
class ConcurrentQueue final : public Queue {
 public:
  ConcurrentQueue(std::string label, int workers) : label_(std::move(label)) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { loop(); });
  }
  // The workers leave only once tasks_ is empty, so every task queued before destruction still
  // runs.
  ~ConcurrentQueue() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wakeup_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void async(Task task) override {
    // The count is raised before the push, so the tracker cannot read zero while a task waits in
    // the queue.
    IdleTracker::shared().begin();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wakeup_.notify_one();
  }
  [[nodiscard]] bool isCurrent() const override { return currentPool == this; }
  [[nodiscard]] std::string_view label() const override { return label_; }

 private:
  void loop() {
    // Linux thread names hold 15 bytes; every label in kLabels is 14 or 15 characters, so none is
    // cut.
    std::string name = label_.substr(0, 15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
    currentPool = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      wakeup_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      // The predicate lets an empty queue through only when stopping_ is set, so this break means
      // stopping with nothing left.
      if (tasks_.empty()) break;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      // The task's captures are released before end(), so they are gone by the time the count may
      // reach zero.
      task = nullptr;
      IdleTracker::shared().end();
      lock.lock();
    }
  }

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

constexpr std::array<const char*, 5> kLabels = {"global.userint", "global.userinit",
                                                "global.default", "global.utility",
                                                "global.backgrnd"};

}  // namespace

std::shared_ptr<Queue> globalQueue(Priority priority) {
  static std::mutex mutex;
  static std::array<std::shared_ptr<Queue>, 5> queues;
  const auto index = static_cast<std::size_t>(priority);
  std::lock_guard lock(mutex);
  // Each queue gets two workers; the static array keeps every queue alive until exit.
  if (!queues[index]) queues[index] = std::make_shared<ConcurrentQueue>(kLabels[index], 2);
  return queues[index];
}

}  // namespace quorvi::dispatch
