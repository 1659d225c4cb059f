/*
 * Routes a fatal runtime error to a handler: the one passed with the call when it is non-empty,
 * else the process-wide one kept in a guarded function-local static, else the default that writes
 * the termination line and exits. The error is always logged at the fatal level before any handler
 * runs.
 */
#include "platform/launch/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/log/log_sink.h"
#include "util/posix/file_io.h"
#include "util/sync/guarded.h"
#include "platform/uiruntime/loader/fatal_error.h"

namespace quorvi::uiruntime {
namespace {

sync::Guarded<FatalHandler>& installedHandler() {
  static sync::Guarded<FatalHandler> handler;
  return handler;
}

}  // namespace

void raiseFatalError(std::string_view description, const std::optional<std::string>& stack,
                     const FatalHandler& handler) {
  log::writeLine("[F] <uiruntime> " + std::string(description));
  FatalException exception{std::string(description), fatalExceptionName(description),
                           fatalExceptionReason(description, stack), stack};
  // The chosen handler is copied into a local, so a setFatalHandler call made while it runs does
  // not change which handler this error uses.
  FatalHandler chosen = handler ? handler : installedHandler().get();
  if (chosen) {
    chosen(exception);
  } else {
    terminateWithFatalException(exception);
  }
}

FatalHandler setFatalHandler(FatalHandler handler) {
  return installedHandler().exchange(std::move(handler));
}

std::string terminationText(const FatalException& exception) {
  std::string text = "*** Terminating app due to uncaught exception '";
  text += kFatalExceptionPrefix;
  text += "'";
  if (exception.stack) {
    text += ", stack:\n";
    text += *exception.stack;
  }
  return text;
}

void terminateWithFatalException(const FatalException& exception) {
  // Flushed first because std::_Exit does not flush stdio buffers, which would lose pending stdout
  // output.
  std::fflush(stdout);
  (void)posix::writeFully(STDERR_FILENO, terminationText(exception) + "\n");
  // Other threads are still running: end at once, without static destructors.
  std::_Exit(kFatalExitStatus);
}

}  // namespace quorvi::uiruntime
