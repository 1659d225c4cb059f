/*
 * Spawns a child with posix_spawn, captures its standard output through a pipe and checks how it
 * exited. readMore appends chunks to output_, and waitForLine scans that buffer without consuming
 * it. finish drains the rest, reaps the child and returns all output, and the destructor reaps the
 * child when finish was not called.
 */
#include "bench/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace quorvi::bench {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

std::string selfExecutable() {
  std::string path(4096, '\0');
  // readlink writes no terminating null and returns the byte count, so the string is cut to that
  // count below.
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0) throw std::runtime_error(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  path.resize(static_cast<std::size_t>(n));
  return path;
}

Pipe::Pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  read_fd = fds[0];
  write_fd = fds[1];
}
Pipe::~Pipe() {
  closeRead();
  closeWrite();
}
void Pipe::closeRead() {
  if (read_fd >= 0) ::close(read_fd);
  read_fd = -1;
}
void Pipe::closeWrite() {
  if (write_fd >= 0) ::close(write_fd);
  write_fd = -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::vector<std::pair<int, int>>& fds)
    : args_(args) {
  start(selfExecutable(), fds, false);
}

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args, bool keep_stderr)
    : args_(args) {
  start(executable, {}, !keep_stderr);
}

void ChildProcess::start(const std::string& exe, const std::vector<std::pair<int, int>>& fds, bool quiet_stderr) {
  Pipe out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copy, so the child keeps the pipe as standard output while
  // both original ends, opened with O_CLOEXEC, close at exec.
  posix_spawn_file_actions_adddup2(&actions, out.write_fd, STDOUT_FILENO);
  if (quiet_stderr) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + exe + " " + joined(args_) + ": " + std::strerror(rc));
  // Done after the spawn so that finish's failure message names the executable along with the
  // arguments.
  args_.insert(args_.begin(), exe);
  // Taking the read end out of `out` keeps its destructor from closing it. The parent's write end
  // does close there, which lets read() see end of output once the child exits.
  out_fd_ = std::exchange(out.read_fd, -1);
}

bool ChildProcess::readMore() {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    // An interrupted read is retried; end of output and any other error both stop reading.
    if (n == 0 || errno != EINTR) return false;
  }
}

bool ChildProcess::waitForLine(std::string_view prefix) {
  for (;;) {
    // Look at every complete line not looked at before.
    std::size_t line_start = scanned_;
    for (std::size_t nl = output_.find('\n', line_start); nl != std::string::npos;
         nl = output_.find('\n', line_start)) {
      if (std::string_view(output_).substr(line_start, nl - line_start).starts_with(prefix)) {
        scanned_ = nl + 1;
        return true;
      }
      line_start = nl + 1;
    }
    // A trailing partial line is not marked scanned, so it is checked again once its newline
    // arrives.
    scanned_ = line_start;
    if (!readMore()) return false;
  }
}

ChildProcess::~ChildProcess() {
  // Closing the read end first means a child still writing cannot block on a full pipe, so the
  // wait below can return.
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ChildProcess::finish() {
  while (readMore()) {
  }
  ::close(out_fd_);
  out_fd_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Cleared so that the destructor does not wait for the same child again.
  pid_ = -1;
  std::string output = std::move(output_);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child '" + joined(args_) + "' failed (" +
                             (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                                : "signal " + std::to_string(WTERMSIG(status))) +
                             ")");
  }
  return output;
}

}  // namespace quorvi::bench
