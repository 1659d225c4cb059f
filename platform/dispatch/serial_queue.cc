#include "platform/dispatch/serial_queue.h"

#include <pthread.h>

#include "platform/dispatch/idle_tracker.h"

namespace quorvi::dispatch {
namespace {

// The queue whose task the current thread is running, if any.
thread_local const Queue* currentQueue = nullptr;

void nameThisThread(std::string_view label) {
  // Linux limits thread names to 15 bytes; keep the end, which is the distinctive part.
  std::string name(label.size() > 15 ? label.substr(label.size() - 15) : label);
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { loop(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wakeup_.notify_all();
  thread_.join();
}

void SerialQueue::async(Task task) {
  IdleTracker::shared().begin();
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wakeup_.notify_one();
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::loop() {
  nameThisThread(label_);
  currentQueue = this;
  std::unique_lock lock(mutex_);
  for (;;) {
    wakeup_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (tasks_.empty()) break;  // stopping, and everything queued has run
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // release captures before the work counts as finished
    IdleTracker::shared().end();
    lock.lock();
  }
  currentQueue = nullptr;
}

}  // namespace quorvi::dispatch
