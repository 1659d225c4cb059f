// Runs the quorvi-js tool as a child process and checks its output and status.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The value -1 marks a field that is not yet set. After spawn, the caller must drain or close both
// pipe ends and wait on pid.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts `args`; `logLevel` is QUORVI_LOG_LEVEL in the child (unset when null).
Child spawn(const std::vector<std::string>& args, const char* logLevel = nullptr) {
  int out[2], err[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the executed program. dup2 gives the child
  // stdout and stderr without that flag, so a reader sees end of file once the child exits.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (logLevel != nullptr) {
      ::setenv("QUORVI_LOG_LEVEL", logLevel, 1);
    } else {
      ::unsetenv("QUORVI_LOG_LEVEL");
    }
    // execv needs a null-terminated array of char pointers. The strings stay alive because execv
    // either replaces the process or fails into _exit.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A return of zero means end of file, which happens once every write end is closed. An error
    // also stops the loop and keeps whatever was read before it.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

class QuorviJsTest : public ::testing::Test {
 protected:
  QuorviJsTest() {
    // The pid in the name keeps concurrent test processes apart. Tests in one process reuse the
    // directory, and each one removes it on destruction.
    dir_ = fs::temp_directory_path() / ("quorvi-js-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~QuorviJsTest() override { fs::remove_all(dir_); }

  Result run(const std::string& script, const char* logLevel = nullptr) {
    const fs::path file = dir_ / "script.js";
    // The temporary stream is flushed and closed at the end of this statement, before the child
    // opens the file.
    std::ofstream(file) << script;
    Child child = spawn({QUORVI_JS_PATH, file.string(), "--home", (dir_ / "home").string()}, logLevel);
    // stdout first, then stderr: the tool writes little, far below a pipe's buffer.
    Result result{-1, readAll(child.out), readAll(child.err)};
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    // A child that ends by a signal gets status -1, so it can never match an expected exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }

  fs::path dir_;
};

// The synchronous line comes first, then the microtask, then the 20 ms timer. The length of 3
// shows that the NUL inside the string survived, and exit 0 after the timer shows the tool waited
// for it.
TEST_F(QuorviJsTest, RunsTheScriptAndDrainsEverythingItStarted) {
  const Result result = run(
      "setTimeout(() => console.log('timer', typeof NativeModules), 20);\n"
      "Promise.resolve(2).then(v => console.log('microtask', v));\n"
      "console.log('top', 'a\\u0000b'.length);\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "top 3\nmicrotask 2\ntimer object\n");
}

TEST_F(QuorviJsTest, AThrowingScriptExitsOneWithMessageAndStack) {
  const Result result = run(
      "console.log('before');\n"
      "setTimeout(() => console.log('queued work still drains'), 0);\n"
      "function explode() { throw new RangeError('out of range'); }\n"
      "explode();\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "before\nqueued work still drains\n");
  EXPECT_NE(result.err.find("RangeError: out of range"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("explode@"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("script.js:3"), std::string::npos) << result.err;
}

// Both failures happen only after the top-level script has finished, one in a timer and one in a
// rejected async function.
TEST_F(QuorviJsTest, AnErrorInALaterCallbackOrAnUnhandledRejectionAlsoFails) {
  const char* scripts[] = {
      "setTimeout(() => { throw new Error('late failure'); }, 0);\n",
      "(async () => { await null; throw new Error('late failure'); })();\n",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    const Result result = run(script);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("late failure"), std::string::npos) << result.err;
  }
}

TEST_F(QuorviJsTest, ConsoleLinesReachAPipeAtOnce) {
  const fs::path file = dir_ / "slow.js";
  // The process stays alive for a long time after its first line: only a write per
  // line lets the reader below see the line before the process ends.
  std::ofstream(file) << "console.log('first line'); setTimeout(() => {}, 600000);\n";
  Child child = spawn({QUORVI_JS_PATH, file.string(), "--home", (dir_ / "home").string()});
  std::string line;
  char c = 0;
  while (::read(child.out, &c, 1) == 1 && c != '\n') line.push_back(c);
  ::kill(child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ::close(child.out);
  ::close(child.err);
  EXPECT_EQ(line, "first line");
}

// QUORVI_LOG_LEVEL sets the log level as it does for the host: the KV module's
// info lines show at 0 to 1 and not at 3; a value out of range is a usage error.
TEST_F(QuorviJsTest, HonoursTheLogLevelOfTheEnvironment) {
  struct Case {
    const char* level;
    int status;
    bool infoShown;
    const char* says;
  } cases[] = {
      {nullptr, 0, true, ""},
      {"0", 0, true, ""},
      {"1", 0, true, ""},
      {"3", 0, false, ""},
      {"9", 2, false, "quorvi-js: QUORVI_LOG_LEVEL=9 is out of range"},
      {"x", 2, false, "quorvi-js: QUORVI_LOG_LEVEL=x is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level == nullptr ? "unset" : c.level);
    const Result result = run("NativeModules.KV.install(); console.log('done');\n", c.level);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err.find("Installing global.kvCreateNewInstance") != std::string::npos, c.infoShown)
        << result.err;
    // An empty `says` is found at position 0, so this check only constrains the two out-of-range
    // cases.
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
  }
}

TEST_F(QuorviJsTest, MissingFileIsAUsageError) {
  // No --home is passed; the missing script must be reported first.
  Child child = spawn({QUORVI_JS_PATH, (dir_ / "absent.js").string()});
  readAll(child.out);
  const std::string err = readAll(child.err);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // Status 2 is the usage-error status, the same one the bad log levels give.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(err.find("absent.js"), std::string::npos) << err;
}

}  // namespace
