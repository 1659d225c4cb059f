// quorvi-store's conventions across commands: stray files in a store folder,
// digest names as --id, one JSON vocabulary, readings that suggest the kind
// that works, usage errors for options that exclude each other, -v after the
// subcommand, and the string storage's backups and missing value files.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/kvstore/test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_runner.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;
using kvstore::testing::writeFile;
using test_support::TempDir;
using testing::runTool;
using testing::ToolResult;

// Runs the built quorvi-store with no extra environment.
ToolResult store(std::vector<std::string> args) {
  return runTool(testing::binaryPath("tools/store/quorvi-store"), std::move(args));
}

// Turns text into the byte vector that writeFile takes.
std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(StoreConventions, StrayFilesInAStoreFolderAreNotStoresAndNeverFailAListing) {
  TempDir home;
  const std::string root = home.file("Documents/kv");
  // --create is needed because neither Documents nor kv exists under the temporary home; without
  // it only the last folder would be made.
  ASSERT_EQ(store({"kv", "set", "--create", "--root", root, "--id", "settings", "k", "v"}).status, 0);
  // Two stray files: 6148 zero bytes named .DS_Store and a short text file.
  writeFile(root + "/.DS_Store", std::vector<std::uint8_t>(6148, 0));
  writeFile(root + "/README.txt", bytesOf("notes about this folder\n"));
  // The text listing names README.txt as not a store and calls nothing damaged, while the JSON
  // listing leaves .DS_Store out.
  auto list = store({"kv", "list", "--root", root});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("not a store: " + root + "/README.txt"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("damaged"), std::string::npos) << list.out;
  auto json = store({"kv", "list", "--root", root, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.find(".DS_Store"), std::string::npos) << json.out;
  // container scans the home and reports .DS_Store by its bare name.
  auto container = store({"container", "--home", home.path().string()});
  EXPECT_EQ(container.status, 0) << container.out;
  EXPECT_NE(container.out.find("not a store: .DS_Store"), std::string::npos) << container.out;
  // A data file copied without its meta file is still a (damaged) store.
  fs::copy_file(root + "/settings", root + "/copied");
  // The copy is a data file without a meta file, so unlike the stray files it makes the listing
  // report damage with status 3.
  EXPECT_EQ(store({"kv", "list", "--root", root}).status, 3);
}

TEST(StoreConventions, TheNameAListingShowsIsAnIdWithWhichEveryCommandWorks) {
  TempDir dir;
  const std::string root = dir.file("kv");
  // a/b holds a slash, so the store lands under specialCharacter and the listing shows a derived
  // name for it.
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "a/b", "k", "v"}).status, 0);
  auto list = store({"kv", "list", "--root", root, "--json"});
  const std::string marker = "\"identifier\":\"specialCharacter/";
  const std::size_t at = list.out.find(marker);
  ASSERT_NE(at, std::string::npos) << list.out;
  // at + 14 skips the 14 characters of "identifier":" to reach the value. The length keeps
  // specialCharacter/ and the 32 characters after it.
  const std::string shown = list.out.substr(at + 14, std::string("specialCharacter/").size() + 32);
  // The shown name works as --id for get and set, and a write through it is seen under a/b, so
  // both name one store.
  EXPECT_EQ(store({"kv", "get", "--root", root, "--id", shown, "k"}).out, "v\n");
  EXPECT_EQ(store({"kv", "set", "--root", root, "--id", shown, "k", "w"}).status, 0);
  EXPECT_EQ(store({"kv", "get", "--root", root, "--id", "a/b", "k"}).out, "w\n") << "the same store";
}

TEST(StoreConventions, JsonNamesAreTheWebViewsEverywhere) {
  TempDir home;
  const std::string root = home.file("Documents/kv");
  ASSERT_EQ(store({"kv", "set", "--create", "--root", root, "--id", "s", "k", "v"}).status, 0);
  // Each row runs one command with --json and checks that its output contains every listed
  // fragment, written without spaces after the colons.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> has;
  } rows[] = {
      {{"kv", "list", "--root", root, "--json"},
       {"\"identifier\":\"s\"", "\"keyCount\":1", "\"metaFileSize\":", "\"problem\":\"\""}},
      {{"kv", "verify", "--root", root, "--id", "s", "--json"},
       {"\"identifier\":\"s\"", "\"keyCount\":1", "\"expiryOn\":false", "\"problem\":\"\""}},
      {{"container", "--home", home.path().string(), "--json"},
       {"\"home\":", "\"roots\":[{\"path\":", "\"stores\":[{\"identifier\":\"s\"", "\"keyCount\":1",
        "\"stringStorages\":[]"}},
      {{"kv", "set", "--root", root, "--id", "s", "k2", "v", "--json"},
       {"\"command\":\"set\"", "\"identifier\":\"s\"", "\"backup\":[]"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[1]);
    auto result = store(row.args);
    EXPECT_EQ(result.status, 0) << result.err;
    for (const auto& text : row.has) EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
}

TEST(StoreConventions, AReadingThatDoesNotFitSuggestsTheOneThatDoes) {
  TempDir dir;
  const std::string root = dir.file("kv");
  // One value of each kind is set, and each row then reads it as a kind it does not fit.
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "s", "n", "1.5", "--as", "number"}).status, 0);
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "s", "b", "true", "--as", "bool"}).status, 0);
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "s", "t", "text"}).status, 0);
  const struct {
    const char* key;
    const char* as;
    const char* says;
  } rows[] = {
      {"n", "string", "it reads as number 1.5 (--as number)"},
      {"b", "string", "it reads as bool true (--as bool)"},
      {"t", "number", "it reads as string (--as string)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    auto result = store({"kv", "get", "--root", root, "--id", "s", row.key, "--as", row.as});
    // The read fails with status 1 and prints nothing on stdout. On stderr it names the kind that
    // does read, with the value where there is one.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "") << "no empty line for a value that does not read so";
    EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
  }
}

TEST(StoreConventions, ExclusiveOptionsAreUsageErrorsAndVerboseWorksAfterTheSubcommand) {
  TempDir dir;
  const std::string root = dir.file("kv");
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "s", "k", "v"}).status, 0);
  ASSERT_EQ(store({"strings", "set", "--dir", dir.file("st"), "k", "v"}).status, 0);
  // Each command combines two output options that exclude each other, for kv and for the strings
  // storage alike.
  const std::vector<std::vector<std::string>> usage = {
      {"kv", "keys", "--root", root, "--id", "s", "--json", "-0"},
      {"kv", "get", "--root", root, "--id", "s", "k", "--json", "--raw"},
      {"strings", "keys", "--dir", dir.file("st"), "--json", "-0"},
      {"strings", "get", "--dir", dir.file("st"), "k", "--json", "--raw"},
  };
  for (const auto& args : usage) {
    SCOPED_TRACE(args[1] + " " + args.back());
    auto result = store(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("excludes"), std::string::npos) << result.err;
  }
  // -v placed after the subcommand and its arguments still turns on log lines on stderr, which
  // start with [I] <.
  auto verbose = store({"kv", "get", "--root", root, "--id", "s", "k", "-v"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find("[I] <"), std::string::npos) << verbose.err;
}

TEST(StoreConventions, ToolsWritingOneStoreAtOnceTakeTurnsAndEveryWriteLands) {
  TempDir dir;
  const std::string root = dir.file("kv");
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "s", "seed", "v"}).status, 0);
  const std::string tool = testing::binaryPath("tools/store/quorvi-store");
  // Twelve writers start at once, each adding its own key, and none is waited for until all are
  // running.
  constexpr int kWriters = 12;
  std::vector<pid_t> writers;
  // The writers' stdout and stderr go to /dev/null, and the descriptor is closed once every writer
  // has been started.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(testing::startTool(
        tool, {"kv", "set", "--root", root, "--id", "s", "k" + std::to_string(i), "v", "--no-backup"}, devnull, devnull));
  }
  ::close(devnull);
  // Every writer must succeed rather than be refused while another one holds the store.
  for (const pid_t pid : writers) {
    EXPECT_EQ(testing::waitForTool(pid).status, 0) << "a writer was refused or failed";
  }
  auto keys = store({"kv", "keys", "--root", root, "--id", "s"});
  // Each key must be listed, so no write was lost to a concurrent one.
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_NE(keys.out.find("k" + std::to_string(i) + "\n"), std::string::npos) << i << "\n" << keys.out;
  }
}

TEST(StoreConventions, AnUnusableDataFileIsNamedAsSuchNotAsMissing) {
  TempDir dir;
  const std::string root = dir.file("kv");
  fs::create_directories(root + "/s");  // a folder where the data file should be
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"kv", "get", "--root", root, "--id", "s", "k"},
           {"kv", "set", "--root", root, "--id", "s", "k", "v"},
           {"kv", "recover", "--root", root, "--id", "s"}}) {
    SCOPED_TRACE(args[1]);
    auto result = store(args);
    // get, set and recover each fail with status 1 and say the path is not a file, rather than
    // that the store is missing.
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(root + "/s is not a file"), std::string::npos) << result.err;
  }
}

TEST(StoreConventions, ReadingCommandsReadTheStoreInPlaceWithoutATemporaryCopy) {
  TempDir dir;
  const std::string root = dir.file("kv");
  ASSERT_EQ(store({"kv", "set", "--root", root, "--id", "s", "k", "v"}).status, 0);
  // A temporary folder that cannot take a copy: nothing is copied there.
  const std::vector<std::string> env = {"TMPDIR=" + dir.file("no/such/folder")};
  const std::string tool = testing::binaryPath("tools/store/quorvi-store");
  // A command that copied the store into TMPDIR would fail on the missing folder, so status 0 from
  // each shows it read in place.
  const std::vector<std::vector<std::string>> commands = {
      {"kv", "get", "--root", root, "--id", "s", "k"},
      {"kv", "keys", "--root", root, "--id", "s"},
      {"kv", "dump", "--root", root, "--id", "s"},
      {"kv", "verify", "--root", root, "--id", "s"},
      {"kv", "list", "--root", root},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    auto result = runTool(tool, args, env);
    EXPECT_EQ(result.status, 0) << result.err;
  }
}

TEST(StoreConventions, StringStorageKeepsABackupBeforeRemovingAndReportsMissingValueFiles) {
  TempDir dir;
  // A folder named like the string storage, holding one short and one 2000-character value.
  const std::string folder = dir.file("QRVStringStorage_V1");
  const std::string longValue(2000, 'x');
  ASSERT_EQ(store({"strings", "set", "--dir", folder, "short", "v"}).status, 0);
  ASSERT_EQ(store({"strings", "set", "--dir", folder, "long", longValue}).status, 0);
  // Collects the backup entries beside the storage folder, those whose name contains .backup-.
  auto backups = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().find(".backup-") != std::string::npos) found.push_back(entry.path());
    }
    return found;
  };
  EXPECT_TRUE(backups().empty()) << "new keys remove nothing";
  // Removing a key backs up the folder first and prints the backup's path.
  auto removed = store({"strings", "remove", "--dir", folder, "short"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_NE(removed.out.find("backup of the folder as it was: " + backups()[0]), std::string::npos) << removed.out;
  // The backup is deleted so that the later counts start from zero again.
  fs::remove_all(backups()[0]);

  // A value file gone: damaged, the same way for every reading command.
  for (const auto& entry : fs::directory_iterator(folder)) {
    // Every file but manifest.json is removed, so the manifest still lists long while its value is
    // gone.
    if (entry.path().filename() != "manifest.json") fs::remove(entry.path());
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"strings", "keys", "--dir", folder}, {"strings", "get", "--dir", folder, "long"},
           {"strings", "dump", "--dir", folder}}) {
    SCOPED_TRACE(args[1]);
    auto result = store(args);
    // keys, get and dump each fail with status 3 and report the same missing value.
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("the value of key \"long\" is missing"), std::string::npos) << result.err;
  }

  // clear with --json reports the backup path; afterwards the storage folder is gone and the
  // backup holds its manifest.
  auto cleared = store({"strings", "clear", "--dir", folder, "--json"});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_NE(cleared.out.find("\"backup\":\"" + backups()[0] + "\""), std::string::npos) << cleared.out;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(backups()[0] + "/manifest.json"));
  ASSERT_EQ(store({"strings", "set", "--dir", folder, "k", "v"}).status, 0);
  // --no-backup leaves the count at one.
  EXPECT_EQ(store({"strings", "clear", "--dir", folder, "--no-backup"}).status, 0);
  EXPECT_EQ(backups().size(), 1u);
  // Librray is a misspelled parent that does not exist; set fails with status 1 and creates
  // nothing.
  auto typo = store({"strings", "set", "--dir", dir.file("Librray/QRVStringStorage_V1"), "k", "v"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_NE(typo.err.find("does not exist"), std::string::npos) << typo.err;
  EXPECT_FALSE(fs::exists(dir.file("Librray")));
}

}  // namespace
}  // namespace quorvi::tools
