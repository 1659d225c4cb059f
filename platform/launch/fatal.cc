#include "platform/launch/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/log/log_sink.h"
#include "platform/uiruntime/loader/fatal_error.h"

namespace quorvi::uiruntime {
namespace {

std::mutex& handlerMutex() {
  static std::mutex mutex;
  return mutex;
}

FatalHandler& installedHandler() {
  static FatalHandler handler;
  return handler;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void raiseFatalError(std::string_view description, const std::optional<std::string>& stack,
                     const FatalHandler& handler) {
  log::writeLine("[F] <uiruntime> " + std::string(description));
  FatalException exception{std::string(description), fatalExceptionName(description),
                           fatalExceptionReason(description, stack)};
  FatalHandler chosen = handler;
  if (!chosen) {
    std::lock_guard lock(handlerMutex());
    chosen = installedHandler();
  }
  if (chosen) {
    chosen(exception);
  } else {
    terminateWithFatalException(exception);
  }
}

FatalHandler setFatalHandler(FatalHandler handler) {
  std::lock_guard lock(handlerMutex());
  FatalHandler previous = std::move(installedHandler());
  installedHandler() = std::move(handler);
  return previous;
}

void terminateWithFatalException(const FatalException& exception) {
  std::fflush(stdout);
  writeAll(STDERR_FILENO, "*** Terminating app due to uncaught exception '" + exception.name +
                              "', reason: '" + exception.reason + "'\n");
  // Other threads are still running: end at once, without static destructors.
  std::_Exit(kFatalExitStatus);
}

}  // namespace quorvi::uiruntime
