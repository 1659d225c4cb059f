#pragma once
// Running the built command-line tools as a user does, and checking what they
// leave on disk.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace quorvi::tools::testing {

struct ToolResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// The path of a built binary, relative to the build folder ("tools/store/quorvi-store").
inline std::string binaryPath(const std::string& relative) {
  const char* dir = std::getenv("QUORVI_BINARY_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + relative;
}

// The exit status of child `pid` once it ends (or the signal that ended it).
inline ToolResult waitForTool(pid_t pid) {
  ToolResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Runs `binary` with `args`, extra environment `env` ("NAME=value"), `input` on
// standard input and `cwd` as working folder (empty: this one); `inChild` runs
// in the child just before the binary starts (to set a resource limit, say).
// Both outputs are read together, so a large output on either does not block
// the child.
inline ToolResult runTool(const std::string& binary, std::vector<std::string> args,
                          const std::vector<std::string>& env = {}, const std::string& input = "",
                          const std::string& cwd = "", const std::function<void()>& inChild = {}) {
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
  args.insert(args.begin(), binary);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (inChild) inChild();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  std::size_t written = 0;
  if (input.empty()) {
    ::close(in[1]);
    in[1] = -1;
  } else {
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  ToolResult result;
  bool outOpen = true, errOpen = true;
  char buffer[65536];
  while (outOpen || errOpen) {
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {in[1], POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
    if (in[1] >= 0 && fds[2].revents != 0) {
      const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  ::close(err[0]);
  const ToolResult waited = waitForTool(pid);
  result.status = waited.status;
  result.signal = waited.signal;
  return result;
}

// Runs `binary` with `args` and its standard output on the file `outputPath`
// (/dev/full, say); standard error is collected.
inline ToolResult runToolWithOutputFile(const std::string& binary, std::vector<std::string> args,
                                        const std::string& outputPath) {
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  args.insert(args.begin(), binary);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) ::_exit(126);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(err[1]);
  ToolResult result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(err[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.err.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  const ToolResult waited = waitForTool(pid);
  result.status = waited.status;
  result.signal = waited.signal;
  return result;
}

// Starts `binary` with `args`, standard input on /dev/null and its output on
// the descriptors `out` and `err` (a pipe the caller reads when it chooses, a
// pseudo terminal); the child's pid. waitForTool() collects its status.
inline pid_t startTool(const std::string& binary, std::vector<std::string> args, int out, int err) {
  args.insert(args.begin(), binary);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Every entry under `root` (relative path -> kind, mode and content), for
// checking that a command left a folder exactly as it was.
inline std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  auto describe = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("?");
    std::ostringstream text;
    text << std::oct << st.st_mode << " ";
    if (S_ISREG(st.st_mode)) {
      // Size and a hash keep a failure message short; a change of content shows in either.
      std::ifstream in(path, std::ios::binary);
      std::ostringstream content;
      content << in.rdbuf();
      text << std::dec << content.str().size() << " bytes, hash " << std::hex
           << std::hash<std::string>{}(content.str());
    }
    return text.str();
  };
  tree["."] = describe(root);
  if (!fs::is_directory(fs::symlink_status(root, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    tree[fs::relative(it->path(), root).string()] = describe(it->path());
  }
  return tree;
}

}  // namespace quorvi::tools::testing
