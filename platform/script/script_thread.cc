/*
 * Owns a serial queue and the runtime that lives on it. The runtime is created and destroyed
 * inside synchronous jobs on that queue. post wraps each work item so that thrown errors and
 * unhandled rejections reach report, which passes them to the handler or to the log.
 */
#include "platform/script/script_thread.h"

#include "util/log/log_sink.h"

namespace quorvi::script {

ScriptThread::ScriptThread(std::string label, Runtime::Options options)
    : queue_(dispatch::SerialQueue::create(std::move(label))) {
  dispatch::sync(*queue_, [&] { runtime_ = std::make_unique<Runtime>(options); });
}

ScriptThread::~ScriptThread() {
  // Resets the runtime on its own queue before queue_ is released, so it is destroyed on the JS
  // thread after work already posted.
  dispatch::sync(*queue_, [&] { runtime_.reset(); });
  queue_.reset();
}

void ScriptThread::setErrorHandler(ErrorHandler handler) {
  std::lock_guard lock(handlerMutex_);
  errorHandler_ = std::move(handler);
}

void ScriptThread::report(const ScriptError& error) {
  ErrorHandler handler;
  {
    std::lock_guard lock(handlerMutex_);
    // Copies the handler under the lock and calls it outside, so a handler that calls
    // setErrorHandler cannot deadlock on handlerMutex_.
    handler = errorHandler_;
  }
  if (handler) {
    handler(error);
  } else {
    log::writeLine("[E] <script> uncaught script error: " + error.describe());
  }
}

void ScriptThread::post(std::function<void(Runtime&)> work) {
  queue_->async([this, work = std::move(work)] {
    if (!runtime_) return;  // the runtime is gone; nothing can run any more
    try {
      work(*runtime_);
    } catch (const ScriptError& error) {
      report(error);
    } catch (const std::exception& error) {
      report(ScriptError(error.what()));
    }
    drainAndReport();
  });
}

void ScriptThread::drainAndReport() {
  runtime_->drainJobs();
  for (const ScriptError& error : runtime_->takeUnhandledRejections()) report(error);
}

}  // namespace quorvi::script
