// quorvi-store kv on a store whose listing or dump is larger than a pipe
// holds: the output goes out while the store is read, one value at a time,
// with a progress line on a terminal, and output lost part-way is status 1.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_runner.h"

namespace quorvi::tools {
namespace {

using test_support::TempDir;
using testing::runTool;
using testing::ToolResult;

class KvStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // 2000 keys of 100 bytes with 200-byte values: a listing of about 200 KB
    // and a dump of about 2 MB, both well past a pipe's 64 KB.
    std::string dump = "{";
    for (int i = 0; i < kKeys; ++i) {
      if (i > 0) dump += ",";
      dump += "\"" + key(i) + "\":{\"text\":\"" + std::string(200, static_cast<char>('a' + i % 26)) + "\"}";
    }
    dump += "}";
    auto imported = tool({"kv", "import", "--root", root(), "--id", "big", "-"}, dump);
    ASSERT_EQ(imported.status, 0) << imported.err;
  }
  static std::string key(int i) {
    std::string name = std::to_string(100000 + i);
    return name + std::string(100 - name.size(), 'k');
  }
  ToolResult tool(std::vector<std::string> args, const std::string& input = "") {
    return runTool(testing::binaryPath("tools/store/quorvi-store"), std::move(args), {}, input);
  }
  std::string root() const { return dir_.file("kv"); }

  static constexpr int kKeys = 2000;
  TempDir dir_;
};

// Reads `fd` until `text` has come (true) or the descriptor ends (false). The
// poll's limit only ends a run that would otherwise never finish.
bool readUntil(int fd, std::string& seen, const std::string& text) {
  char buffer[4096];
  while (seen.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

TEST_F(KvStream, OutputGoesOutWhileTheStoreIsReadWithProgressOnATerminal) {
  const struct {
    const char* command;
    const char* phase;
  } rows[] = {{"dump", "dump of store 'big': writing "}, {"keys", "keys of store 'big': listing "}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const std::vector<std::string> args = {"kv", row.command, "--root", root(), "--id", "big"};
    // On pipes: the output as a script sees it, and no progress at all.
    const ToolResult piped = tool(args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    ASSERT_GT(piped.out.size(), 128u * 1024);

    // Standard error on a terminal, standard output on a pipe read only once
    // the progress line shows that part of the output is still to come: the
    // tool is writing what it has read while the rest waits.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = testing::startTool(testing::binaryPath("tools/store/quorvi-store"), args, out[1], slave);
    ::close(out[1]);
    ::close(slave);
    std::string terminal;
    const bool drawn = readUntil(master, terminal, std::string("\r\033[Kquorvi-store: ") + row.phase);
    if (!drawn) ::kill(pid, SIGKILL);
    std::string output;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    const ToolResult ended = testing::waitForTool(pid);
    // The rest of what reached the terminal: the line is erased at the end.
    for (ssize_t n; (n = ::read(master, buffer, sizeof(buffer))) > 0;) terminal.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    ASSERT_TRUE(drawn) << "no progress line while the output waited: " << terminal;
    const std::size_t line = terminal.find(row.phase);
    const std::size_t count = terminal.find_first_of("0123456789", line);
    const std::size_t slash = terminal.find('/', count);
    ASSERT_NE(slash, std::string::npos) << terminal;
    EXPECT_LT(std::stoul(terminal.substr(count, slash - count)), std::stoul(terminal.substr(slash + 1)))
        << "part of the output went out before the last key was reached: " << terminal;
    EXPECT_NE(terminal.rfind("\r\033[K"), std::string::npos);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(output, piped.out) << "the same bytes as on a pipe";
  }
}

TEST_F(KvStream, OutputLostPartWayIsStatusOneWithTheReason) {
  const std::string target = dir_.file("dump.json");
  const rlim_t limit = 256 * 1024;
  auto result = runTool(testing::binaryPath("tools/store/quorvi-store"),
                        {"kv", "dump", "--root", root(), "--id", "big"}, {}, "", "", [&] {
                          const int file = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                          ::dup2(file, 1);
                          ::signal(SIGXFSZ, SIG_IGN);
                          const rlimit rl{limit, limit};
                          ::setrlimit(RLIMIT_FSIZE, &rl);
                        });
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("quorvi-store: could not write standard output: File too large (the output is incomplete)"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(std::filesystem::file_size(target), limit) << "the file holds what fitted";
}

}  // namespace
}  // namespace quorvi::tools
