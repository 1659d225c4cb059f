#pragma once
// A serial queue: one thread of its own that runs posted tasks one at a time, in
// the order they were posted.
//
// Thread-safety: async() and isCurrent() may be called from any thread. The
// destructor runs the tasks still queued, then joins the thread; it must not be
// called from a task of the same queue.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/queue.h"

namespace quorvi::dispatch {

class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Convenience for the common case of a queue kept by shared pointer.
  static std::shared_ptr<SerialQueue> create(std::string label) {
    return std::make_shared<SerialQueue>(std::move(label));
  }

  void async(Task task) override;
  [[nodiscard]] bool isCurrent() const override;
  [[nodiscard]] std::string_view label() const override { return label_; }

 private:
  void loop();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvi::dispatch
