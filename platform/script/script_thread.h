#pragma once
// A script runtime on a thread of its own.
//
// The engine binds a context to one thread, so the runtime is created, used and
// destroyed on a serial queue owned by this object (the "JS thread"). Native code
// on any thread reaches the runtime by posting work here.
//
// Thread-safety: every member may be called from any thread; the Runtime& handed to
// work items may be used only inside them.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/script/runtime.h"

namespace quorvi::script {

class ScriptThread {
 public:
  // Receives script errors that escape posted work (e.g. a callback that threw).
  using ErrorHandler = std::function<void(const ScriptError&)>;

  // Starts the thread and creates the runtime on it; returns once it exists. Throws
  // what the runtime constructor throws.
  explicit ScriptThread(std::string label = "quorvi.js", Runtime::Options options = {});
  // Runs the work already posted, destroys the runtime on its thread, then stops
  // the thread.
  ~ScriptThread();
  ScriptThread(const ScriptThread&) = delete;
  ScriptThread& operator=(const ScriptThread&) = delete;

  // The queue of the JS thread.
  [[nodiscard]] const std::shared_ptr<dispatch::SerialQueue>& queue() const { return queue_; }
  [[nodiscard]] bool isCurrent() const { return queue_->isCurrent(); }

  // Replaces the handler of escaped script errors. The default writes the error's
  // description to the log at error level.
  void setErrorHandler(ErrorHandler handler);

  // Runs `work` on the JS thread later, then runs the promise jobs it queued. A
  // ScriptError it throws goes to the error handler; other exceptions as well, as
  // a ScriptError with their message; so do promises left rejected without a
  // handler once the jobs have run.
  void post(std::function<void(Runtime&)> work);

  // Runs `work` on the JS thread and returns its result (rethrowing what it threw),
  // draining promise jobs afterwards. Runs inline when called on the JS thread; from
  // the main thread it keeps serving the main queue while it waits.
  // `work` must not return a Value: it would be released on the calling thread.
  template <class F>
  auto call(F&& work) -> std::invoke_result_t<F&, Runtime&> {
    using R = std::invoke_result_t<F&, Runtime&>;
    static_assert(!std::is_same_v<std::decay_t<R>, Value>,
                  "a script Value cannot leave the JS thread; convert it inside `work`");
    if constexpr (std::is_void_v<R>) {
      dispatch::sync(*queue_, [&] {
        work(*runtime_);
        drainAndReport();
      });
    } else {
      std::optional<R> result;
      dispatch::sync(*queue_, [&] {
        result.emplace(work(*runtime_));
        drainAndReport();
      });
      return std::move(*result);
    }
  }

 private:
  void report(const ScriptError& error);
  // Runs queued promise jobs, then reports rejections nothing handled.
  void drainAndReport();

  std::shared_ptr<dispatch::SerialQueue> queue_;
  std::unique_ptr<Runtime> runtime_;  // created and destroyed on queue_
  std::mutex handlerMutex_;
  ErrorHandler errorHandler_;
};

}  // namespace quorvi::script
