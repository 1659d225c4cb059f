#pragma once
// The fatal error of the UI runtime: what ends the application when start-up
// fails (a missing or unusable bundle, an error the bundle does not catch).
//
// raiseFatalError() logs the description at the fatal level ("[F] <uiruntime> ..."),
// then hands the exception (loader/fatal_error.h gives its name and its reason,
// cut to 175 characters) to the installed handler. No handler of the application
// catches it: the default handler writes
//   *** Terminating app due to uncaught exception 'URTFatalException'
// to stderr, followed by ", stack:" and the script stack when the error has one,
// and ends the process with kFatalExitStatus. The description is said once, on
// the fatal line; the exception's name and reason, which repeat it, stay in the
// exception for handlers. Tests install a handler that records the exception
// instead.
//
// Thread-safety: may be called from any thread; the handler runs on the caller's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvi::uiruntime {

// The exit status of a process ended by a fatal error.
inline constexpr int kFatalExitStatus = 1;

struct FatalException {
  std::string description;  // the error's description, uncut
  std::string name;         // "URTFatalException: <description>"
  std::string reason;       // cut to 175 characters, "..." appended when cut; then the stack
  std::optional<std::string> stack;  // the program's stack, when the error carries one
};

// Receives a fatal exception. The default never returns.
using FatalHandler = std::function<void(const FatalException& exception)>;

// Logs `description` at the fatal level and raises the fatal exception through
// `handler` (the process-wide handler when empty). `stack` is the program's
// stack when the error carries one.
void raiseFatalError(std::string_view description, const std::optional<std::string>& stack = {},
                     const FatalHandler& handler = {});

// Replaces the process-wide handler; an empty one restores the default. Returns
// the previous handler.
FatalHandler setFatalHandler(FatalHandler handler);

// The default: the exception on stderr, then the process ends.
[[noreturn]] void terminateWithFatalException(const FatalException& exception);

// The line the default handler writes (with its stack lines, without the final
// newline): the exception named by its prefix only, since the fatal line before
// it carries the description.
[[nodiscard]] std::string terminationText(const FatalException& exception);

}  // namespace quorvi::uiruntime
