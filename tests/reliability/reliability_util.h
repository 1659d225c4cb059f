#pragma once
// Helpers of the reliability suites: a temporary folder and a child process
// that reports a text back.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorvi::reliability {

using test_support::TempDir;

// A child process started with `body`; result() waits for it and returns the
// text the body returned, or a text starting with "died" when it did not end
// normally. The child leaves with _exit so nothing of the test runs twice.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string text;
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      }
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    readFd_ = fds[0];
  }
  ~ChildProcess() { (void)result(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string result() {
    if (readFd_ < 0) return text_;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(readFd_, buffer, sizeof buffer)) > 0) text_.append(buffer, static_cast<std::size_t>(n));
    ::close(readFd_);
    readFd_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      text_ = "died (status " + std::to_string(status) + ") after: " + text_;
    }
    return text_;
  }

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::string text_;
};

}  // namespace quorvi::reliability
