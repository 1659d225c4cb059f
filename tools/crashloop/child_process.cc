/*
 * Provides process helpers for the crash loops. inChild forks, runs the work in the child and
 * returns its text through a pipe from makePipe; waitFor reaps the child; systemError builds
 * errors from errno.
 */
#include "tools/crashloop/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "util/posix/file_io.h"

namespace quorvi::tools {

// Reads errno when it is called, so it must come straight after the failing call.
std::runtime_error systemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::pair<posix::UniqueFd, posix::UniqueFd> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError("pipe2");
  return {posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

void waitFor(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string inChild(const std::function<std::string()>& work) {
  auto [readEnd, writeEnd] = makePipe();
  const pid_t pid = ::fork();
  if (pid < 0) throw systemError("fork");
  // The child ends with _exit, so atexit handlers and stdio buffers copied from the parent do not
  // run a second time. Its status is 0 even when work threw, because the text already says so.
  if (pid == 0) {
    readEnd.reset();
    std::string text;
    try {
      text = work();
    } catch (const std::exception& e) {
      text = std::string("FAIL exception: ") + e.what();
    }
    (void)posix::writeFully(writeEnd.get(), text);
    ::_exit(0);
  }
  // The parent must drop its write end before reading, or the pipe never reaches end-of-file and
  // readToEnd waits forever.
  writeEnd.reset();
  std::string text;
  (void)posix::readToEnd(readEnd.get(), text);
  // The text is read in full before waiting, so a child whose text is larger than the pipe buffer
  // is not left blocked in writeFully while the parent blocks in waitpid.
  int status = 0;
  waitFor(pid, status);
  // A death by signal or a nonzero exit replaces whatever text arrived, so a partial text is never
  // returned as the result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "FAIL checking process died (" +
           (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                : "exit " + std::to_string(WEXITSTATUS(status))) +
           ")";
  }
  return text;
}

}  // namespace quorvi::tools
