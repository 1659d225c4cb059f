#pragma once
// Process plumbing the kill loops share: pipes, a child that reports one text,
// waiting through interrupted calls, and the seed mixer that derives each
// round's stream from the run's seed.
//
// Thread-safety: functions only; fork() from a single-threaded caller.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "util/posix/unique_fd.h"

namespace quorvi::tools {

// An error naming `what` with the current errno text.
[[nodiscard]] std::runtime_error systemError(const std::string& what);

// A close-on-exec pipe: {read end, write end}. Throws systemError on failure.
[[nodiscard]] std::pair<posix::UniqueFd, posix::UniqueFd> makePipe();

// A 64-bit mixing step (splitmix64): nearby seeds give unrelated streams.
[[nodiscard]] std::uint64_t mix(std::uint64_t x);

// Waits for `pid`, repeating the wait when a signal interrupts it; the raw
// wait status in `status`.
void waitFor(pid_t pid, int& status);

// Runs `work` in a child process and returns the text it produced. A child
// that throws gives "FAIL exception: ..."; one that dies gives a text starting
// with "FAIL checking process died".
[[nodiscard]] std::string inChild(const std::function<std::string()>& work);

}  // namespace quorvi::tools
