// The `quorvi` executable end to end: the example app from its plain and its
// indexed bundle, links from the command line and from standard input, the
// launch count across runs, and broken bundles ending the host with the fatal
// message.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/uiruntime/loader/bundle_format.h"
#include "tests/support/temp_dir.h"

namespace quorvi {
namespace {

namespace fs = std::filesystem;

// Both folders come from compile-time definitions, so the tests run against the build tree and the
// source tree they were built from.
fs::path binaryDir() { return QUORVI_TEST_BINARY_DIR; }
fs::path sourceDir() { return QUORVI_TEST_SOURCE_DIR; }

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;

  // getline drops each '\n', and a final newline does not add an empty last element.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // Matches whole lines only, so a line that merely contains `line` does not count.
  [[nodiscard]] bool printed(const std::string& line) const {
    const std::vector<std::string> all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  [[nodiscard]] std::size_t countStartingWith(const std::string& prefix) const {
    const std::vector<std::string> all = lines();
    // rfind(prefix, 0) can only match at position 0, so this counts the lines that start with the
    // prefix.
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs quorvi with `args`. Standard input gets `input`: at once, or, with a
// `trigger`, once standard output or standard error holds that text; then it is
// closed.
RunResult runQuorvi(const std::vector<std::string>& args, const std::string& input = {},
                    const std::string& trigger = {}) {
  // in feeds the child's standard input; out and err carry its two output streams back. If any
  // pipe fails, the default result with status -1 is returned.
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const std::string binary = (binaryDir() / "shell/app/quorvi").string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // After dup2 the child keeps only descriptors 0, 1 and 2. A copy of in[1] left open in the
    // child would stop its standard input from ever reaching end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    // execv needs a null-terminated argv whose first entry is the program itself. If execv fails,
    // the child exits 127.
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its copies of the child's ends, so reads hit end of file once the child
  // closes its own. Ignoring SIGPIPE turns a write to an exited child into an error that ends
  // sendInput, instead of killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  RunResult result;
  bool inputSent = false;
  // Runs at most once. It writes all the input, retrying on EINTR and giving up on any other
  // failure, then closes in[1] so the child sees end of file.
  auto sendInput = [&] {
    if (inputSent) return;
    inputSent = true;
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  };
  // With no trigger, the whole input is written before any output is read.
  if (trigger.empty()) sendInput();
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // End of file or a read error closes that stream. A negative fd makes poll skip the entry,
      // and the loop ends when both streams are closed.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
    }
    // The search runs over everything read so far, so a trigger split across two reads still
    // matches. With an empty trigger, inputSent is already true.
    if (!inputSent &&
        (result.out.find(trigger) != std::string::npos || result.err.find(trigger) != std::string::npos)) {
      sendInput();
    }
  }
  // Called again so standard input is closed even when the trigger never appeared, before waiting
  // on the child.
  sendInput();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus its number, as shells do; SIGABRT (6) gives 134.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

TEST(QuorviTest, ExampleAppRunsFromBothBundlesAndCountsLaunches) {
  // Each layout gets its own fresh home, so the launch count starts at 1 for both.
  for (const char* layout : {"plain", "indexed"}) {
    SCOPED_TRACE(layout);
    test_support::TempDir home;
    const std::string resources =
        (binaryDir() / "examples/app" /
         (std::string(layout) == "plain" ? "resources" : "resources-indexed")).string();
    const std::vector<std::string> args = {
        "--resources", resources, "--home", home.path().string(),
        "--launch-url", "quorvi://launch/welcome?campaign=e2e",
        "--open-url", "quorvi://open/first",
        "--continue-activity", "https://quorvi.example/open/second"};

    // The first, second and third runs share this home, so they must print launch counts 1, 2 and
    // 3.
    const RunResult first = runQuorvi(args);
    ASSERT_EQ(first.status, 0) << first.err;
    for (const std::string& line : {
             "bundle layout " + std::string(layout),
             std::string("registered quorvi"),
             std::string("run quorvi rootTag=1 initialProps={}"),
             std::string("env MODE=production"),
             std::string("env AIRBRIDGE_APP_NAME=quorvi"),
             std::string("env AIRBRIDGE_APP_TOKEN=<32 hex digits>"),
             std::string("initial link quorvi://launch/welcome?campaign=e2e"),
             std::string("launch count 1"),
             std::string("note before (none)"),
             std::string("note kept"),
         }) {
      EXPECT_TRUE(first.printed(line)) << "missing: " << line << "\n" << first.out;
    }
    // Only the latest deep link reported before the bundle listened survives.
    EXPECT_TRUE(first.printed("deeplink https://quorvi.example/open/second")) << first.out;
    // Three links are given (launch URL, open URL, continued activity), yet only one deeplink line
    // is printed: the launch URL shows up as the initial link, and of the two reported later only
    // the continued activity is delivered.
    EXPECT_EQ(first.countStartingWith("deeplink "), 1u) << first.out;
    EXPECT_EQ(first.countStartingWith("attribution {"), 1u) << first.out;
    EXPECT_NE(first.out.find("\"appName\":\"quorvi\""), std::string::npos) << first.out;
    // The run request comes after the top-level code.
    const std::vector<std::string> lines = first.lines();
    const auto registered = std::find(lines.begin(), lines.end(), "registered quorvi");
    const auto run = std::find(lines.begin(), lines.end(), "run quorvi rootTag=1 initialProps={}");
    // Comparing iterators into the same vector checks that the registration line comes earlier
    // than the run line.
    EXPECT_LT(registered, run);

    // The stores report their info lines only when the log level asks for them.
    EXPECT_EQ(first.err.find("root dir: "), std::string::npos) << first.err;
    std::vector<std::string> verbose = args;
    verbose.insert(verbose.end(), {"--log-level", "1"});
    const RunResult second = runQuorvi(verbose);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_TRUE(second.printed("launch count 2")) << second.out;
    EXPECT_TRUE(second.printed("note before launch 1 from the " + std::string(layout) + " bundle"))
        << second.out;
    EXPECT_NE(second.err.find("> root dir: "), std::string::npos) << second.err;

    // The module's fixed texts are info lines: shown by default, hidden at 3
    // with every other info line.
    EXPECT_NE(first.err.find("Installing global.kvCreateNewInstance...\n"), std::string::npos) << first.err;
    std::vector<std::string> quiet = args;
    quiet.insert(quiet.end(), {"--log-level", "3"});
    const RunResult third = runQuorvi(quiet);
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_TRUE(third.printed("launch count 3")) << third.out;
    // At level 3 no line may carry the info, debug or warning markers, or the module's fixed
    // install texts.
    for (const char* hidden : {"Installing global.", "Installed global.", "[I] ", "[D] ", "[W] "}) {
      EXPECT_EQ(third.err.find(hidden), std::string::npos) << hidden << " in:\n" << third.err;
    }
  }
}

TEST(QuorviTest, LinksReadFromStandardInputAfterListeningAllArrive) {
  test_support::TempDir home;
  // There is no --launch-url, so input is held until the app reports "initial link null", and the
  // links then arrive after the bundle has started.
  const RunResult result = runQuorvi(
      {"--resources", (binaryDir() / "examples/app/resources").string(), "--home",
       home.path().string(), "--interactive", "--log-level", "1"},
      "open-url quorvi://later/1\n"
      "open-url other://elsewhere/1?token=abc\n"
      "bogus command\n"
      "memory-warning\n"
      "continue-activity https://quorvi.example/later/2\n"
      "quit\n",
      "initial link null");
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = result.lines();
  const auto first = std::find(lines.begin(), lines.end(), "deeplink quorvi://later/1");
  const auto second =
      std::find(lines.begin(), lines.end(), "deeplink https://quorvi.example/later/2");
  ASSERT_NE(first, lines.end()) << result.out;
  ASSERT_NE(second, lines.end()) << result.out;
  EXPECT_LT(first, second);
  // The unknown command is reported, and the run still goes on to quit with status 0.
  EXPECT_NE(result.err.find("quorvi: unknown command \"bogus\""), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("quorvi: ready"), std::string::npos) << result.err;
  // A link that is not the app's is dropped with its reason at info level, masked.
  EXPECT_EQ(result.out.find("deeplink other:"), std::string::npos) << result.out;
  // The query string of the dropped link is replaced by ***, so the token value appears nowhere in
  // standard error.
  EXPECT_NE(result.err.find("[I] <AirBridge> dropped other://elsewhere/1?***: not a link of this app"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("token=abc"), std::string::npos) << result.err;
}

// The bundle listens for deep links some time after the host reads commands;
// until then only the latest link is held for it. The second line says when
// every link sent arrives.
TEST(QuorviTest, ThreeLinksSentAfterTheListeningLineAllArrive) {
  test_support::TempDir home;
  const RunResult result = runQuorvi(
      {"--resources", (binaryDir() / "examples/app/resources").string(), "--home", home.path().string(),
       "--interactive"},
      "open-url quorvi://sent/1\nopen-url quorvi://sent/2\nopen-url quorvi://sent/3\nquit\n",
      "quorvi: listening: ");
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = result.lines();
  std::vector<std::string> links;
  for (const std::string& line : lines) {
    if (line.starts_with("deeplink ")) links.push_back(line);
  }
  EXPECT_EQ(links, (std::vector<std::string>{"deeplink quorvi://sent/1", "deeplink quorvi://sent/2",
                                             "deeplink quorvi://sent/3"}))
      << result.out;
  // "ready" must come before "listening". Links sent after "listening", as the trigger ensures
  // here, must all arrive, in the order sent.
  const std::size_t ready = result.err.find("quorvi: ready: ");
  const std::size_t listening = result.err.find("quorvi: listening: ");
  ASSERT_NE(ready, std::string::npos) << result.err;
  EXPECT_LT(ready, listening) << result.err;
}

// Copies the example app's resources to `folder` and replaces `file` with `content`.
fs::path resourcesWith(const fs::path& folder, const std::string& file, const std::string& content) {
  // Makes a fresh recursive copy per case, so only the one replaced file differs from the example
  // resources.
  fs::copy(binaryDir() / "examples/app/resources", folder, fs::copy_options::recursive);
  std::ofstream(folder / file, std::ios::binary | std::ios::trunc) << content;
  return folder;
}

// A configuration file that does not parse is said once, at the default log
// level, naming the file and what is used instead.
TEST(QuorviTest, AConfigurationFileThatDoesNotParseIsOneWarning) {
  std::string plist;
  {
    std::ifstream in(binaryDir() / "examples/app/resources/Info.plist", std::ios::binary);
    plist.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The copied plist must be long enough that keeping its first half leaves a truncated file that
  // cannot parse.
  ASSERT_GT(plist.size(), 100u);
  struct Case {
    const char* file;
    std::string content;
    const char* says;
  } cases[] = {
      {"airbridge.json", "{bad json", "airbridge.json is not a JSON object or array (it does not parse); the "
                                      "attribution SDK starts with its default settings"},
      {"airbridge.json", "[1, 2", "airbridge.json is not a JSON object or array"},
      {"Info.plist", plist.substr(0, plist.size() / 2),
       "Info.plist: not a property list; the app runs without its Info.plist values (defaults apply)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content.substr(0, 20));
    test_support::TempDir work;
    const fs::path resources = resourcesWith(work.path() / "resources", c.file, c.content);
    const RunResult result =
        runQuorvi({"--resources", resources.string(), "--home", (work.path() / "home").string()});
    // Exactly one warning may appear in all of standard error, and it must hold the case's text
    // exactly once.
    EXPECT_EQ(occurrences(result.err, "[W] "), 1u) << result.err;
    EXPECT_EQ(occurrences(result.err, c.says), 1u) << result.err;
    const std::size_t warning = result.err.find("[W] ");
    ASSERT_NE(warning, std::string::npos) << result.err;
    // The warning line runs from "[W] " to the next newline. It must name the file's full path and
    // say that defaults are used.
    const std::string line = result.err.substr(warning, result.err.find('\n', warning) - warning);
    EXPECT_NE(line.find((resources / c.file).string()), std::string::npos) << line;
    EXPECT_TRUE(line.find("default") != std::string::npos) << line;
  }
}

TEST(QuorviTest, AMemoryWarningIsADebugLine) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "--log-level 0" : "default level");
    test_support::TempDir home;
    std::vector<std::string> args = {"--resources", (binaryDir() / "examples/app/resources").string(), "--home",
                                     home.path().string(), "--interactive"};
    if (debug) args.insert(args.end(), {"--log-level", "0"});
    const RunResult result = runQuorvi(args, "memory-warning\nquit\n", "quorvi: listening: ");
    ASSERT_EQ(result.status, 0) << result.err;
    // The memory-warning line is debug level, so it appears once at --log-level 0 and never at the
    // default level.
    EXPECT_EQ(occurrences(result.err, "[D] <quorvi> memory warning delivered to the application"), debug ? 1u : 0u)
        << result.err;
  }
}

// Encodes one 32-bit header word with the loader's own appendWord, so the bundle headers below are
// laid out as the loader reads them.
std::string word(std::uint32_t value) {
  std::string out;
  uiruntime::appendWord(out, value);
  return out;
}

TEST(QuorviTest, BrokenBundlesEndTheHostWithTheFatalMessage) {
  const std::string longMessage(300, 'x');
  // A marker compared against the case's bundle: it makes the loop create a directory named
  // main.jsbundle instead of writing a file.
  const std::string folder = "<folder>";  // main.jsbundle is a folder
  struct Case {
    const char* name;
    // nullopt leaves main.jsbundle out of the resources entirely.
    std::optional<std::string> bundle;
    std::string message;  // with "<path>" for the bundle's path; said exactly once
    std::string detail;   // a line before it saying why, or empty
  } cases[] = {
      {"no bundle", std::nullopt, "No bundle URL present.", ""},
      {"empty file", "", "Error reading bundle <path>",
       "[E] <loader> <path> holds 0 bytes, fewer than the 12 of a bundle's header"},
      {"11 bytes", "01234567890", "Error reading bundle <path>",
       "[E] <loader> <path> holds 11 bytes"},
      {"a folder named main.jsbundle", folder, "Error reading bundle <path>",
       "[E] <loader> <path> is a folder, not a file"},
      {"header-only indexed", word(uiruntime::kIndexedBundleMagic) + word(0) + word(1),
       "Application \"quorvi\" has not been registered.", ""},
      {"truncated module table",
       word(uiruntime::kIndexedBundleMagic) + word(4) + word(1) + word(0) + word(9),
       "Unexpected end of RAM Bundle file", ""},
      {"syntax error on line 3", "var x = 1;\nlet a = 1;\n  let a = 2;\n",
       "[F] <uiruntime> SyntaxError: redeclaration of let a at <path>:3:7", ""},
      {"message over 175 characters", "throw new Error('" + longMessage + "');",
       "[F] <uiruntime> Error: " + longMessage + "\n", ""},
  };
  // Each case gets fresh resources and home folders. GoogleService-Info.plist is copied in so
  // cloud configuration succeeds and the failure comes from the bundle; without it the launch ends
  // as the last test shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir resources;
    test_support::TempDir home;
    fs::copy_file(sourceDir() / "examples/app/resources/GoogleService-Info.plist",
                  resources.path() / "GoogleService-Info.plist");
    if (c.bundle == folder) {
      fs::create_directory(resources.path() / "main.jsbundle");
    } else if (c.bundle) {
      resources.write("main.jsbundle", *c.bundle);
    }
    const std::string path = (resources.path() / "main.jsbundle").string();
    auto filled = [&path](std::string text) {
      // Replaces every "<path>" (6 characters) with the bundle's real path, so the expected texts
      // name the file actually used.
      for (std::size_t at = text.find("<path>"); at != std::string::npos; at = text.find("<path>")) {
        text.replace(at, 6, path);
      }
      return text;
    };
    const RunResult result =
        runQuorvi({"--resources", resources.path().string(), "--home", home.path().string()});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("\n*** Terminating app due to uncaught exception 'URTFatalException'"),
              std::string::npos)
        << result.err;
    // The description once, on the fatal line; not again in the terminating line.
    const std::string message = filled(c.message);
    // The description must appear exactly once: on the fatal line, not repeated in the terminating
    // line.
    EXPECT_EQ(occurrences(result.err, message), 1u) << result.err;
    EXPECT_NE(result.err.find("[F] <uiruntime> "), std::string::npos) << result.err;
    if (!c.detail.empty()) {
      const std::size_t detail = result.err.find(filled(c.detail));
      EXPECT_NE(detail, std::string::npos) << result.err;
      // When a case has a detail, that line must come before the first fatal line.
      EXPECT_LT(detail, result.err.find("[F] <uiruntime> ")) << result.err;
    }
  }
}

TEST(QuorviTest, AMissingCloudConfigurationEndsTheLaunch) {
  test_support::TempDir resources;
  test_support::TempDir home;
  // A working bundle but no GoogleService-Info.plist in the resources, so only the cloud
  // configuration can end the launch.
  resources.write("main.jsbundle", "AppRegistry.registerComponent('quorvi', () => () => {});");
  const RunResult result =
      runQuorvi({"--resources", resources.path().string(), "--home", home.path().string()});
  EXPECT_NE(result.status, 0);
  EXPECT_NE(result.err.find("GoogleService-Info"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace quorvi
