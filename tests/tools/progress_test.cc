// Progress on standard error: drawn and erased on a terminal (a pseudo
// terminal here), never on a pipe or file.

#include "tools/progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>

namespace quorvi::tools {
namespace {

// Standard error pointed at `fd` for the life of the object.
class StderrOn {
 public:
  // Keeps a duplicate of descriptor 2 so the destructor can restore it and close the copy. Because
  // `progress` is declared after the redirect, it is destroyed first, so its final erase still
  // reaches the terminal.
  explicit StderrOn(int fd) : saved_(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrOn() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(Progress, OnATerminalOneLineIsRedrawnAndErasedAtTheEnd) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string seen;
  {
    StderrOn redirect(slave);
    Progress progress("tool: import", true, std::chrono::milliseconds(0));
    ASSERT_TRUE(progress.drawing());
    progress.update(3, 4);
    // The drawing thread writes within its first tick; read until it has.
    char buffer[256];
    // Each read blocks until the drawing thread's bytes reach the master side.
    while (seen.find("3/4 (75%)") == std::string::npos) {
      const ssize_t n = ::read(master, buffer, sizeof(buffer));
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    progress.done();
  }
  // `seen` must begin with a carriage return and an erase-line sequence, followed by the label,
  // the count and total with their percentage, and the elapsed seconds.
  EXPECT_EQ(seen.rfind("\r\033[Ktool: import 3/4 (75%), 0 s", 0), 0u) << seen;
  char buffer[256];
  // This read picks up what `done()` wrote once the block ended.
  const ssize_t n = ::read(master, buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)).substr(0, 4), "\r\033[K") << "the line is erased";
  ::close(master);
  ::close(slave);
}

TEST(Progress, AMessageWrittenAsideStartsOnAnErasedLine) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string seen;
  char buffer[256];
  {
    StderrOn redirect(slave);
    Progress progress("tool: dump", true, std::chrono::milliseconds(0));
    ASSERT_TRUE(progress.drawing());
    while (seen.find("tool: dump") == std::string::npos) {
      const ssize_t n = ::read(master, buffer, sizeof(buffer));
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    // The `(void)!` discards `write`'s result without a warning.
    progress.aside([] { (void)!::write(STDERR_FILENO, "tool: warning: damaged\n", 23); });
    while (seen.find("damaged") == std::string::npos) {
      const ssize_t n = ::read(master, buffer, sizeof(buffer));
      ASSERT_GT(n, 0);
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    progress.done();
  }
  const std::size_t message = seen.find("tool: warning: damaged");
  ASSERT_NE(message, std::string::npos) << seen;
  // The four bytes just before the message must be the carriage return and erase-line sequence.
  EXPECT_EQ(seen.substr(message - 4, 4), "\r\033[K") << "the line was erased first: " << seen;
  ::close(master);
  ::close(slave);
}

TEST(Progress, NothingWhenStandardErrorIsAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StderrOn redirect(fds[1]);
    Progress progress("tool: import", true, std::chrono::milliseconds(0));
    EXPECT_FALSE(progress.drawing());
  }
  ::close(fds[1]);
  char c;
  // A read of 0 means end of file: the write end is closed and no byte was ever written.
  EXPECT_EQ(::read(fds[0], &c, 1), 0) << "nothing was written";
  ::close(fds[0]);
}

}  // namespace
}  // namespace quorvi::tools
