// Every command-line tool given bad arguments: the exit status of the shared
// convention (0 done, 1 not found / check failed, 2 usage error, 3 damaged input),
// one message with the tool's prefix, and nothing changed on disk (the working
// folder and the home folder, where default folders would appear).

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_runner.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using testing::runTool;
using testing::snapshotTree;

// One refused invocation of a tool. `status` is the exit status it must end with, and `says` is
// any piece of its standard error. `binary` points into strings owned by the test body, so those
// strings must outlive the table.
struct Case {
  const char* binary;  // relative to the build folder
  std::vector<std::string> args;
  int status;
  const char* says;  // a part of stderr
};

// Each case runs in the same `work` folder. The tree is snapshotted just before each run, so a
// case that changes files fails on its own and does not break the comparison for the cases after
// it.
TEST(BadArguments, EveryToolRefusesWithItsStatusAndMessageAndChangesNothing) {
  TempDir work;
  // The fixtures: a store, a string storage folder, a notes folder, a plain
  // file, an empty file, a folder, a damaged manifest.
  work.write("notes/todo.txt", "milk");
  work.write("plain.txt", "text");
  work.write("empty.js", "");
  work.write("start.js", "1;");
  work.write("m7.js", "2;");
  work.write("key", "secret\n");
  // An empty key file must be refused with status 2 and "empty", just as a folder given as a key
  // file is refused with "not a regular file".
  work.write("emptykey", "");
  // "strings" holds a readable manifest. "cut" holds JSON cut off inside a string, so the strings
  // commands reach it and must report status 3 ("damaged"), and writing commands must point to
  // --force.
  work.write("strings/manifest.json", R"({"a":"1"})");
  work.write("cut/manifest.json", R"({"a":"1)");
  fs::create_directories(work.path() / "folder");
  // `home` exists so that HOME can point inside `work`; any default folder a tool makes there then
  // shows up in the snapshot comparison.
  fs::create_directories(work.path() / "home");
  const std::string store = "tools/store/quorvi-store";
  const std::string pack = "tools/bundle_packer/quorvi-bundle-pack";
  const std::string js = "tools/js/quorvi-js";
  const std::string host = "shell/app/quorvi";
  const std::string w = work.path().string();

  // The kv cases name w + "/kv", which is never created. Lookups therefore end in 1 ("no store
  // 'a'", "no key-value root"), while malformed arguments still end in 2. The three oversized
  // module ids, one of them 4294967296 (2^32), must all give the same "highest id" message.
  const std::vector<Case> cases = {
      {store.c_str(), {}, 2, "quorvi-store: "},
      {store.c_str(), {"bogus"}, 2, "unknown subcommand bogus"},
      {store.c_str(), {"kv", "bogus"}, 2, "unknown subcommand bogus"},
      {store.c_str(), {"kv", "get", "--root", w + "/kv"}, 2, "usage: quorvi-store kv get"},
      {store.c_str(), {"kv", "get", "--root", w + "/kv", "--id", "a", "k", "--nope"}, 2, "--nope"},
      {store.c_str(), {"kv", "set", "--root", w + "/kv", "--id", "", "k", "v"}, 2, "identifier is empty"},
      {store.c_str(), {"kv", "set", "--root", w + "/kv", "--id", "..", "k", "v"}, 2, "names a folder"},
      {store.c_str(), {"kv", "set", "--root", w + "/kv", "--id", "a", "k", "x", "--as", "number"}, 2, "not a number"},
      {store.c_str(), {"kv", "set", "--root", w + "/kv", "--id", "a", "k"}, 2, "--value-file"},
      {store.c_str(), {"kv", "get", "--root", w + "/kv", "--id", "a", "k"}, 1, "no store 'a'"},
      {store.c_str(), {"kv", "get", "--root", w + "/kv", "--id", "a", "k", "--key-file", w + "/folder"}, 2,
       "not a regular file"},
      {store.c_str(), {"kv", "get", "--root", w + "/kv", "--id", "a", "k", "--key-file", w + "/emptykey"}, 2, "empty"},
      {store.c_str(), {"kv", "rekey", "--root", w + "/kv", "--id", "a"}, 2, "--remove-encryption"},
      {store.c_str(), {"kv", "keys", "--root", w + "/kv", "--id", "a", "-0", "--include-expired"}, 2,
       "use --json with --include-expired"},
      {store.c_str(), {"kv", "list", "--root", w + "/kv"}, 1, "no key-value root"},
      {store.c_str(), {"strings", "clear", "--dir", w + "/notes"}, 1, "not a string storage folder"},
      {store.c_str(), {"strings", "clear", "--dir", w + "/plain.txt"}, 1, "not a string storage folder"},
      {store.c_str(), {"strings", "clear", "--dir", w + "/folder"}, 1, "not a string storage folder"},
      {store.c_str(), {"strings", "clear", "--dir", w + "/absent"}, 1, "no string storage directory"},
      {store.c_str(), {"strings", "set", "k", "v", "--dir", w + "/notes"}, 1, "not a string storage folder"},
      {store.c_str(), {"strings", "keys", "--dir", w + "/cut"}, 3, "damaged"},
      {store.c_str(), {"strings", "set", "k", "v", "--dir", w + "/cut"}, 3, "--force"},
      {store.c_str(), {"strings", "remove", "a", "--dir", w + "/cut"}, 3, "--force"},
      {store.c_str(), {"strings", "get", "--dir", w + "/strings"}, 2, "KEY is required"},
      {pack.c_str(), {}, 2, "quorvi-bundle-pack: "},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/folder"}, 2, "not a regular file"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/empty.js"}, 2, "is empty"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/start.js", "4294967296=" + w + "/m7.js"}, 2, "highest id"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/start.js", "100000000=" + w + "/m7.js"}, 2, "highest id"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/start.js", "99999999999=" + w + "/m7.js"}, 2, "highest id"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/start.js", "x=m7.js"}, 2, "'x' is not a module id"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/start.js", w + "/missing.js"}, 1, "No such file"},
      {pack.c_str(), {"-o", w + "/out.bundle", w + "/start.js", "--bogus"}, 2, "--bogus"},
      {js.c_str(), {}, 2, "quorvi-js: "},
      {js.c_str(), {w + "/missing.js"}, 2, "missing.js"},
      {js.c_str(), {"--bogus"}, 2, "--bogus"},
      {host.c_str(), {"--bogus"}, 2, "--bogus"},
      {host.c_str(), {"--resources", w + "/absent"}, 1, "absent"},
      {host.c_str(), {"--log-level", "9"}, 2, "log-level"},
  };
  // Both variables point into `work`, so a default data folder written by mistake would change the
  // snapshot instead of the real home folder.
  const std::vector<std::string> env = {"HOME=" + w + "/home", "XDG_DATA_HOME=" + w + "/home/data"};
  for (const Case& c : cases) {
    // The trace shows the binary and every argument in single quotes, so an empty argument such as
    // the `--id ""` case can still be seen in a failure.
    std::string name = std::string(c.binary);
    for (const auto& a : c.args) name += " '" + a + "'";
    SCOPED_TRACE(name);
    const auto before = snapshotTree(work.path());
    auto result = runTool(testing::binaryPath(c.binary), c.args, env, "", w);
    // A tool killed by a signal must fail here even if its status happens to match.
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    const std::string prefix = fs::path(c.binary).filename().string() + ": ";
    // The prefix may open the output or start any later line, so a message that follows an earlier
    // line still counts.
    EXPECT_TRUE(result.err.starts_with(prefix) || result.err.find("\n" + prefix) != std::string::npos) << result.err;
    // Four newlines leave room for a message and a usage line; printing the full help would go
    // past the limit.
    EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 4) << "a message and a usage line, not the help";
    EXPECT_EQ(snapshotTree(work.path()), before);
  }
}

// Only these three tools are checked here. Each --version line must start with the tool's file
// name and a space, and each --help must list status 3 so the exit statuses are documented.
TEST(BadArguments, EveryToolHasVersionAndExitStatusesInHelp) {
  for (const char* binary : {"tools/store/quorvi-store", "tools/bundle_packer/quorvi-bundle-pack", "tools/js/quorvi-js"}) {
    SCOPED_TRACE(binary);
    auto version = runTool(testing::binaryPath(binary), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with(fs::path(binary).filename().string() + " ")) << version.out;
    auto help = runTool(testing::binaryPath(binary), {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("3 damaged input"), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace quorvi::tools
