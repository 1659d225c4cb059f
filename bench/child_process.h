#pragma once
// Runs this program again as a child process with a hidden subcommand and
// collects what it prints. Workloads that need a fresh process (a reopen, two
// processes on one store) or isolation from the engine before run this way.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvi::bench {

// The path of the running executable (/proc/self/exe resolved).
[[nodiscard]] std::string selfExecutable();

// A started child whose standard output is read through a pipe.
class ChildProcess {
 public:
  // Starts `selfExecutable()` with `args` (argv[1..]); each pair in `fds` makes the
  // parent's descriptor `first` the child's descriptor `second`. Standard error is
  // inherited. Throws std::runtime_error when the child cannot be started.
  ChildProcess(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds = {});
  // Starts `executable` (not this program) with `args`; its standard error goes to
  // /dev/null unless `keep_stderr`.
  ChildProcess(const std::string& executable, const std::vector<std::string>& args, bool keep_stderr);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Reads the child's output until a line that starts with `prefix` has arrived;
  // false when the output ended first. Lines read stay part of finish()'s result.
  [[nodiscard]] bool waitForLine(std::string_view prefix);

  // Reads the child's output to its end and waits for it. Throws
  // std::runtime_error naming the arguments when it did not exit with status 0.
  [[nodiscard]] std::string finish();

 private:
  void start(const std::string& executable, const std::vector<std::pair<int, int>>& fds, bool quiet_stderr);
  // Reads one chunk into output_; false at the end of the output.
  bool readMore();

  std::vector<std::string> args_;
  std::string output_;
  std::size_t scanned_ = 0;  // output_ before this offset holds no wanted line start
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// A pipe whose two ends close on exec (the child gets them through `fds`).
struct Pipe {
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  void closeRead();
  void closeWrite();
  int read_fd = -1;
  int write_fd = -1;
};

}  // namespace quorvi::bench
