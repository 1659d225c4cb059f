// StandardOutputCheck in a forked child whose descriptor 1 is a pipe, /dev/full
// or a pipe nobody reads: the exit status and the line on standard error say
// whether output was lost, whichever way it was written.

#include "tools/checked_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace quorvi::tools {
namespace {

// kDevFull makes every write of descriptor 1 fail with ENOSPC. kClosedPipe has the parent close
// the read end, so the child's writes fail with EPIPE once SIGPIPE is ignored.
enum class Target { kPipe, kDevFull, kClosedPipe };

// `status` stays -1 when the child did not exit normally, for example when it was killed by a
// signal.
struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or an error, retrying reads interrupted by a signal. End of file comes
// only after every write end is closed, which is why the parent closes its copies before calling
// this.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `write` in a child with standard output on `target`; the child returns
// what StandardOutputCheck::finish makes of status 0 (or of `status`).
ChildResult runChild(Target target, const std::function<void()>& write, int status = 0) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  // The child ignores SIGPIPE first. Without that, a write to the closed pipe would kill it, and
  // the parent would see status -1 instead of 1 with "Broken pipe".
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGPIPE, SIG_IGN);
    if (target == Target::kDevFull) {
      const int full = ::open("/dev/full", O_WRONLY);
      ::dup2(full, 1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    ::close(err[0]);
    ::close(err[1]);
    // The check is built after the redirection and before `write`, so every byte written goes
    // through the descriptor it watches.
    StandardOutputCheck check;
    write();
    const int code = check.finish("tool", status);
    // _exit skips the usual flushing at exit, so the error line must be flushed by hand or it
    // would be lost.
    std::cerr.flush();
    ::_exit(code);
  }
  ::close(out[1]);
  ::close(err[1]);
  // Closing early means the child's writes hit a pipe with no reader. bigCout writes more than a
  // pipe holds, so at least one write must fail.
  if (target == Target::kClosedPipe) ::close(out[0]);
  ChildResult result;
  // Standard output is drained before standard error. This works because the child writes at most
  // one short error line, which cannot fill its pipe while the parent is still busy with standard
  // output.
  if (target != Target::kClosedPipe) result.out = readAll(out[0]);
  result.err = readAll(err[0]);
  if (target != Target::kClosedPipe) ::close(out[0]);
  ::close(err[0]);
  int wait = 0;
  ::waitpid(pid, &wait, 0);
  result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : -1;
  return result;
}

// 200000 numbered lines come to about 2 MB, far more than a stream buffer holds, so writes happen
// during the run and not only at finish().
void bigCout() {
  for (int i = 0; i < 200000; ++i) std::cout << "line " << i << "\n";
}

TEST(StandardOutputCheckTest, OutputLostIsStatusOneWithTheReason) {
  struct Row {
    const char* name;
    Target target;
    std::function<void()> write;
    int status;  // the tool's own status, given to finish()
    int expected;
    const char* reason;  // in the error line; empty: no error line
  };
  // On /dev/full, writing nothing gives status 0. A lost write turns status 3 into 1, while output
  // that arrives keeps 3.
  const Row rows[] = {
      {"short iostream text, kept in the buffer until the end", Target::kDevFull, [] { std::cout << "hello\n"; }, 0, 1,
       "No space left on device"},
      {"short stdio text", Target::kDevFull, [] { std::printf("hello\n"); }, 0, 1, "No space left on device"},
      {"text larger than the buffer fails mid-run", Target::kDevFull, bigCout, 0, 1, "No space left on device"},
      {"fwrite of raw bytes", Target::kDevFull, [] { std::fwrite("ab\0c", 1, 4, stdout); }, 0, 1,
       "No space left on device"},
      {"a damaged-input status is replaced: the output is what failed", Target::kDevFull,
       [] { std::cout << "{}\n"; }, 3, 1, "No space left on device"},
      {"the reader went away", Target::kClosedPipe, bigCout, 0, 1, "Broken pipe"},
      {"a direct write of descriptor 1 reports its own failure", Target::kPipe,
       [] { StandardOutputCheck::current()->noteFailure(EIO); }, 0, 1, "Input/output error"},
      {"nothing written, nothing lost", Target::kDevFull, [] {}, 0, 0, ""},
      {"output that arrives keeps the status", Target::kPipe, [] { std::cout << "x\n"; }, 3, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ChildResult result = runChild(row.target, row.write, row.status);
    EXPECT_EQ(result.status, row.expected);
    if (*row.reason == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      // The whole of standard error must be exactly this one line, with nothing else before or
      // after it.
      EXPECT_EQ(result.err,
                std::string("tool: could not write standard output: ") + row.reason + " (the output is incomplete)\n");
    }
  }
}

// Mixing iostream and stdio must keep the order of the calls in the output bytes.
TEST(StandardOutputCheckTest, IostreamAndStdioKeepTheirOrder) {
  const ChildResult result = runChild(Target::kPipe, [] {
    std::cout << "one ";
    std::printf("two ");
    std::cout << "three" << std::endl;
    std::fputs("four\n", stdout);
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "one two three\nfour\n");
  EXPECT_EQ(result.err, "");
}

// A byte-for-byte comparison shows that the check neither drops nor reorders output that was
// written successfully.
TEST(StandardOutputCheckTest, EveryByteOfALargeOutputArrives) {
  const ChildResult result = runChild(Target::kPipe, bigCout);
  EXPECT_EQ(result.status, 0);
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(result.out, expected);
}

}  // namespace
}  // namespace quorvi::tools
