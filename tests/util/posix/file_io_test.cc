#include "util/posix/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "util/posix/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace quorvi::posix {
namespace {

TEST(FileIoTest, ReadWholeFileReturnsEveryByteOrSaysWhichStepFailed) {
  test_support::TempDir dir;
  // Larger than one read buffer, with NUL bytes inside.
  std::string content(200000, 'x');
  content[5] = '\0';
  content[150000] = '\0';
  dir.write("big", content);
  dir.write("empty", "");

  WholeFile big = readWholeFile(dir.path() / "big");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.bytes, content);

  WholeFile empty = readWholeFile(dir.path() / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.bytes.empty());

  WholeFile missing = readWholeFile(dir.path() / "missing");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_EQ(missing.failedStep, ReadStep::kOpen);

  WholeFile folder = readWholeFile(dir.path());
  EXPECT_FALSE(folder.ok());
  EXPECT_EQ(folder.error, EISDIR);
  EXPECT_EQ(folder.failedStep, ReadStep::kRead);
  EXPECT_TRUE(folder.bytes.empty());
}

// Whether thread `tid` of this process is blocked in read(fd, ...): the kernel's
// line for the thread's current system call starts with read's number and the
// descriptor in hexadecimal.
bool blockedInRead(pid_t tid, int fd) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string firstArgument;
  in >> number >> firstArgument;
  char expected[32];
  std::snprintf(expected, sizeof expected, "0x%x", static_cast<unsigned>(fd));
  return number == SYS_read && firstArgument == expected;
}

// Spins until `condition` holds; false when it never did within a minute (a
// watchdog for a broken test, not a measure of speed).
template <class Condition>
bool waitUntil(Condition condition) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::yield();
  }
  return true;
}

std::atomic<int> gSignalsHandled{0};

// A signal that interrupts a blocked read must not end it early. The writer
// signals the reader only once the kernel shows it blocked in read(), and writes
// only once the handler has run and the reader is blocked in read() again.
TEST(FileIoTest, AnInterruptedReadIsResumed) {
  struct sigaction action {};
  action.sa_handler = [](int) { gSignalsHandled.fetch_add(1); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked call fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  gSignalsHandled = 0;

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  const std::string message(300000, 'q');  // more than a pipe holds: the writer blocks too

  const pthread_t reader = ::pthread_self();
  const pid_t readerTid = ::gettid();
  const int readFd = readEnd.get();
  std::thread writer([&] {
    EXPECT_TRUE(waitUntil([&] { return blockedInRead(readerTid, readFd); })) << "the reader never blocked";
    ::pthread_kill(reader, SIGUSR1);
    EXPECT_TRUE(waitUntil([&] { return gSignalsHandled.load() == 1 && blockedInRead(readerTid, readFd); }))
        << "the reader did not read again after the signal";
    EXPECT_TRUE(writeFully(writeEnd.get(), message));
    writeEnd.reset();
  });
  std::string received;
  const bool ok = readToEnd(readEnd.get(), received);
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(gSignalsHandled.load(), 1);
  EXPECT_TRUE(ok);
  EXPECT_EQ(received, message);
}

TEST(FileIoTest, ReadFullyStopsAtTheEndOfTheFile) {
  test_support::TempDir dir;
  dir.write("short", "abc");
  UniqueFd fd(::open((dir.path() / "short").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(readFully(fd.get(), buffer), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
  EXPECT_EQ(readFully(fd.get(), buffer), 0);
  EXPECT_EQ(readFully(-1, buffer), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace quorvi::posix
