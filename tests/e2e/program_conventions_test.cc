// The command-line conventions of every program other than quorvi-store (whose
// own suites cover it): output that cannot be written is an error, --version,
// the exit statuses in --help, and usage errors with the program's prefix.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/tools/tool_runner.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;
using tools::testing::binaryPath;
using tools::testing::runTool;
using tools::testing::ToolResult;

struct Program {
  const char* name;
  // Found through binaryPath, and the name is the prefix each program must print on errors and in
  // --version.
  const char* path;  // relative to the build folder
};

// quorvi-bench is added only when the build defines QUORVI_TEST_HAS_BENCH, and the cases in the
// tests below follow the same switch.
std::vector<Program> programs() {
  std::vector<Program> list = {
      {"quorvi", "shell/app/quorvi"},
      {"quorvi-js", "tools/js/quorvi-js"},
      {"quorvi-bundle-pack", "tools/bundle_packer/quorvi-bundle-pack"},
      {"quorvi-crashloop", "tools/crashloop/quorvi-crashloop"},
  };
#ifdef QUORVI_TEST_HAS_BENCH
  list.push_back({"quorvi-bench", "bench/quorvi-bench"});
#endif
  return list;
}

// Runs `path` with `args` and its standard output sent to /dev/full (a device
// on which every write fails with ENOSPC).
ToolResult runIntoFullDevice(const std::string& path, const std::vector<std::string>& args) {
  // Under sh -c, $0 is the program and "$@" its arguments. exec replaces the shell, so the
  // reported status is the program's own, and the redirection touches only its standard output.
  std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" >/dev/full", path};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runTool("/bin/sh", shellArgs);
}

struct OutputCase {
  const char* program;  // a name from programs()
  std::vector<std::string> args;
};

// Each run writes standard output and succeeds when it can. Into /dev/full it
// must exit 1 and say why; into a pipe it must exit 0 with its output.
TEST(ProgramConventionsTest, OutputThatCannotBeWrittenIsAnErrorWithItsReason) {
  test_support::TempDir work;
  work.write("hello.js", "for (let i = 0; i < 3; ++i) console.log('line ' + i);");
  // A second script with far more output than hello.js, so a large amount of output also meets the
  // full device.
  work.write("many.js", "for (let i = 0; i < 20000; ++i) console.log('line ' + i);");
  const std::string w = work.path().string();
  const std::string resources = (fs::path(QUORVI_TEST_BINARY_DIR) / "examples/app/resources").string();
  std::vector<OutputCase> cases = {
      {"quorvi", {"--version"}},
      {"quorvi", {"--help"}},
      {"quorvi", {"--resources", resources, "--home", w + "/home"}},
      {"quorvi-js", {"--version"}},
      {"quorvi-js", {"--help"}},
      {"quorvi-js", {"--list-modules"}},
      {"quorvi-js", {"--home", w + "/home", w + "/hello.js"}},
      {"quorvi-js", {"--home", w + "/home", w + "/many.js"}},
      {"quorvi-bundle-pack", {"--version"}},
      {"quorvi-bundle-pack", {"--help"}},
      {"quorvi-crashloop", {"--version"}},
      {"quorvi-crashloop", {"--help"}},
      {"quorvi-crashloop", {"--mode", "single", "--kills", "1", "--dir", w + "/loop"}},
  };
#ifdef QUORVI_TEST_HAS_BENCH
  cases.push_back({"quorvi-bench", {"--version"}});
  cases.push_back({"quorvi-bench", {"--help"}});
#endif
  const std::vector<Program> all = programs();
  for (const OutputCase& c : cases) {
    const auto program =
        std::find_if(all.begin(), all.end(), [&](const Program& p) { return std::string(p.name) == c.program; });
    // A case naming a program that programs() lacks stops the test instead of running a bad path.
    ASSERT_NE(program, all.end()) << c.program;
    const std::string path = binaryPath(program->path);
    std::string name = c.program;
    for (const std::string& arg : c.args) name += " " + arg;
    // The trace is the command line, such as "quorvi-js --version", and it is attached to each
    // failure in this loop.
    SCOPED_TRACE(name);

    // The piped run must succeed and print something. Without output there would be no write to
    // fail, and the /dev/full check below would prove nothing.
    const ToolResult piped = runTool(path, c.args);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_FALSE(piped.out.empty());

    const ToolResult full = runIntoFullDevice(path, c.args);
    EXPECT_EQ(full.status, 1) << full.err;
    // The expected text is the program's prefix followed by the ENOSPC description, for example
    // "quorvi-js: could not write standard output: No space left on device".
    EXPECT_NE(full.err.find(std::string(c.program) + ": could not write standard output: No space left on device"),
              std::string::npos)
        << full.err;
  }
}

TEST(ProgramConventionsTest, EveryProgramHasVersionAndExitStatusesInHelp) {
  for (const Program& program : programs()) {
    SCOPED_TRACE(program.name);
    const ToolResult version = runTool(binaryPath(program.path), {"--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    // The exact form is the program name, a space, the build's version and one newline, with
    // nothing else on standard output.
    EXPECT_EQ(version.out, std::string(program.name) + " " + QUORVI_TEST_VERSION + "\n");
    const ToolResult help = runTool(binaryPath(program.path), {"--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    // Statuses 0 and 1 only need to appear somewhere as "0 " and "1 ". Status 2 must be worded
    // "usage error".
    EXPECT_NE(help.out.find("0 "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("1 "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("2 usage error"), std::string::npos) << help.out;
  }
}

struct UsageCase {
  const char* path;
  std::vector<std::string> args;
  // A fragment that must appear anywhere in standard error, not the whole message.
  const char* says;  // a part of stderr
};

TEST(ProgramConventionsTest, BadArgumentsAreUsageErrorsWithTheProgramsPrefix) {
  std::vector<UsageCase> cases = {
      {"tools/crashloop/quorvi-crashloop", {"--bogus"}, "--bogus"},
      {"tools/crashloop/quorvi-crashloop", {"--mode", "nonsense"}, "nonsense"},
  };
#ifdef QUORVI_TEST_HAS_BENCH
  cases.push_back({"bench/quorvi-bench", {"bogus"}, "bogus"});
  cases.push_back({"bench/quorvi-bench", {"--runs", "0"}, "quorvi-bench: --runs: takes a whole number from 1 to 1000, not '0'"});
  cases.push_back({"bench/quorvi-bench", {"--runs", "x"}, "quorvi-bench: --runs: takes a whole number from 1 to 1000, not 'x'"});
  cases.push_back({"bench/quorvi-bench", {"--workloads", "W0"}, "unknown workload 'W0'"});
  cases.push_back({"bench/quorvi-bench", {"--engines", "nope"}, "unknown engine 'nope'"});
#endif
  for (const UsageCase& c : cases) {
    std::string name = c.path;
    for (const std::string& arg : c.args) name += " " + arg;
    SCOPED_TRACE(name);
    const ToolResult result = runTool(binaryPath(c.path), c.args);
    // Every case must exit 2, must write nothing to standard output, and must start standard error
    // with the program's prefix.
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
    // The prefix comes from the path's last component, so "tools/crashloop/quorvi-crashloop"
    // expects "quorvi-crashloop: ".
    EXPECT_TRUE(result.err.starts_with(fs::path(c.path).filename().string() + ": ")) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    // At most four newlines and under 400 bytes keep the report to a short message plus a usage
    // line rather than the whole help text.
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 4) << "a message and a usage line";
    EXPECT_LT(result.err.size(), 400u) << result.err;
  }
}

}  // namespace
}  // namespace quorvi
