// Runs the built quorvi-store binary on string storage directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "stringstore/storage_format.h"
#include "tests/stringstore/test_support.h"

// Passed to posix_spawn so that the child inherits this process's environment, QUORVI_BINARY_DIR
// included.
extern char** environ;

namespace quorvi::stringstore {
namespace {
namespace fs = std::filesystem;
using testing::readFileText;
using testing::TempDir;
using testing::writeFileText;

// exitCode stays -1 when the binary cannot be found or started, so any check of the exit code then
// fails too.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

class StringStorageCliTest : public ::testing::Test {
 protected:
  // Runs `quorvi-store strings <arguments...>` with stdout and stderr captured in files.
  Outcome strings(std::vector<std::string> arguments) {
    // There is no fallback path: without the variable the test fails, and the default Outcome is
    // returned.
    const char* binaryDir = std::getenv("QUORVI_BINARY_DIR");
    if (binaryDir == nullptr) {
      ADD_FAILURE() << "QUORVI_BINARY_DIR is not set";
      return {};
    }
    const std::string binary = std::string(binaryDir) + "/tools/store/quorvi-store";
    // argv becomes the binary path, then the subcommand "strings", then the caller's arguments.
    arguments.insert(arguments.begin(), {binary, "strings"});
    std::vector<char*> argv;
    // argv points into the strings' own buffers, so `arguments` must stay alive and unchanged
    // until posix_spawn returns.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Captures go into output_, a folder apart from temp_, so they never show up in a snapshot of
    // the storage folder. O_TRUNC makes each run overwrite the previous one's output.
    const fs::path outPath = output_.path() / "out";
    const fs::path errPath = output_.path() / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    Outcome outcome;
    if (spawned != 0) {
      ADD_FAILURE() << "cannot run " << binary << ": " << std::strerror(spawned);
      return outcome;
    }
    int status = 0;
    // Retries only when interrupted by a signal; the body is empty on purpose.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal is reported as 128 plus the signal number, so it never reads as
    // success.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.out = readFileText(outPath);
    outcome.err = readFileText(errPath);
    return outcome;
  }

  // Every path below `root` with its content (directories as "<dir>"), and the
  // modification time of each, to prove that nothing changed.
  static std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> state;
    // A missing root gives an empty map, which the reading test rejects with
    // ASSERT_FALSE(before.empty()).
    if (!fs::exists(root)) return state;
    // The root's own modification time is recorded, so a file created and then deleted inside the
    // folder still changes the snapshot.
    state["."] = std::to_string(fs::last_write_time(root).time_since_epoch().count());
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      const std::string name = fs::relative(entry.path(), root).string();
      // Each value joins content and modification time, so rewriting a file with the same bytes
      // still counts as a change. A link to a file shows its target's content.
      state[name] = (entry.is_directory() ? std::string("<dir>") : readFileText(entry.path())) + "@" +
                    std::to_string(entry.last_write_time().time_since_epoch().count());
    }
    return state;
  }

  TempDir output_;
  TempDir temp_;
  // Initialised after temp_, because members are built in declaration order. The folder itself is
  // not created here; the first `set` creates it.
  const std::string dir_ = (temp_.path() / "storage").string();
};

// Keys are listed in key order, not the order they were set: "b" was set first but prints second.
TEST_F(StringStorageCliTest, SetGetKeysDumpRemoveClear) {
  const std::string longValue(1500, 'L');
  EXPECT_EQ(strings({"set", "b", "two words", "--dir", dir_}).exitCode, 0);
  // A non-ASCII UTF-8 value must come back unchanged through dump.
  EXPECT_EQ(strings({"set", "a", "\xC3\xA9t\xC3\xA9", "--dir", dir_}).exitCode, 0);
  EXPECT_EQ(strings({"set", "key", longValue, "--dir", dir_}).exitCode, 0);
  // The 1500-character value gets its own file holding exactly its bytes. `get` adds one newline
  // when printing it.
  EXPECT_EQ(readFileText(fs::path(dir_) / "3c6e0b8a9c15224a8228b9a98ca1531d"), longValue);

  const Outcome keys = strings({"keys", "--dir", dir_});
  EXPECT_EQ(keys.exitCode, 0);
  EXPECT_EQ(keys.out, "a\nb\nkey\n");

  const Outcome get = strings({"get", "b", "--dir", dir_});
  EXPECT_EQ(get.exitCode, 0);
  EXPECT_EQ(get.out, "two words\n");
  EXPECT_EQ(strings({"get", "key", "--dir", dir_}).out, longValue + "\n");

  const Outcome dump = strings({"dump", "--dir", dir_});
  EXPECT_EQ(dump.exitCode, 0);
  const rapidjson::Document parsed = testing::json(dump.out);
  ASSERT_TRUE(parsed.IsObject());
  EXPECT_EQ(parsed.MemberCount(), 3u);
  EXPECT_STREQ(parsed["a"].GetString(), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(parsed["key"].GetString(), longValue);

  EXPECT_EQ(strings({"remove", "key", "--dir", dir_}).exitCode, 0);
  // Removing the key also deletes its value file, not just its manifest entry.
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "3c6e0b8a9c15224a8228b9a98ca1531d"));
  EXPECT_EQ(strings({"keys", "--dir", dir_}).out, "a\nb\n");

  EXPECT_EQ(strings({"clear", "--dir", dir_}).exitCode, 0);
  // `clear` removes the storage folder itself, not only its contents.
  EXPECT_FALSE(fs::exists(dir_));
}

// A writing command refuses a folder whose manifest or value file is a
// symbolic link: a write would change or drop the file it leads to, one the
// command was not given. Reading follows links.
TEST_F(StringStorageCliTest, WritingCommandsRefuseAFolderWhoseFilesAreLinks) {
  const std::string valueFile = "3c6e0b8a9c15224a8228b9a98ca1531d";  // MD5 of "key"
  struct Row {
    const char* name;
    const char* linked;  // the file that is a link to its twin in "elsewhere"; nullptr: none
  } rows[] = {
      {"manifest links out", "manifest.json"},
      {"value file links out", valueFile.c_str()},
      {"no link", nullptr},
  };
  // Each of the three writing commands is tried against every row.
  const std::vector<std::vector<std::string>> commands = {{"set", "b", "v"}, {"remove", "a"}, {"clear"}};
  const fs::path elsewhere = temp_.path() / "elsewhere";
  // The tool fills "elsewhere" itself, so its manifest and value file are genuine twins to link or
  // copy.
  ASSERT_EQ(strings({"set", "a", "x", "--dir", elsewhere.string()}).exitCode, 0);
  ASSERT_EQ(strings({"set", "key", std::string(1500, 'L'), "--dir", elsewhere.string()}).exitCode, 0);
  ASSERT_TRUE(fs::exists(elsewhere / valueFile));
  // Taken once; every pass is checked against it, so no command, whether refused or run, may touch
  // "elsewhere".
  const auto outside = snapshot(elsewhere);
  for (const Row& row : rows) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(row.name) + ": " + command[0]);
      // A fresh folder on each pass, so what one command did does not carry into the next.
      fs::remove_all(dir_);
      fs::create_directory(dir_);
      for (const std::string& name : {std::string("manifest.json"), valueFile}) {
        if (row.linked != nullptr && name == row.linked) {
          // The link target is relative and resolves from dir_, because dir_ and "elsewhere" are
          // siblings under temp_. The error message must quote this target text as written.
          fs::create_symlink(fs::path("../elsewhere") / name, fs::path(dir_) / name);
        } else {
          fs::copy_file(elsewhere / name, fs::path(dir_) / name);
        }
      }
      EXPECT_EQ(strings({"get", "a", "--dir", dir_}).out, "x\n") << "reading follows links";
      const auto before = snapshot(dir_);
      std::vector<std::string> arguments = command;
      arguments.insert(arguments.end(), {"--dir", dir_, "--no-backup"});
      const Outcome written = strings(arguments);
      // With no link, every command succeeds; "remove a" finds "a" because the manifest was copied
      // from "elsewhere".
      if (row.linked == nullptr) {
        EXPECT_EQ(written.exitCode, 0) << written.err;
      } else {
        EXPECT_EQ(written.exitCode, 1) << written.err;
        EXPECT_NE(written.err.find(std::string(row.linked) + " is a symbolic link to ../elsewhere/" + row.linked),
                  std::string::npos)
            << written.err;
        // The refusal comes before any change, so even modification times match the earlier
        // snapshot.
        EXPECT_EQ(snapshot(dir_), before) << "the folder is left as it was";
      }
      EXPECT_EQ(snapshot(elsewhere), outside) << "nothing outside the folder changed";
    }
  }
}

// Exit 1, nothing on stdout, and exactly one stderr line that names the key.
TEST_F(StringStorageCliTest, MissingKeyIsOneLineOnStderrAndExitOne) {
  ASSERT_EQ(strings({"set", "a", "x", "--dir", dir_}).exitCode, 0);
  const Outcome missing = strings({"get", "nope", "--dir", dir_});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_NE(missing.err.find("nope"), std::string::npos) << missing.err;
}

TEST_F(StringStorageCliTest, ReadingCommandsWriteNothing) {
  // A folder as a device leaves it: a manifest, one value file, a key whose
  // value file has vanished, and no backup marking.
  const fs::path dir(dir_);
  // "a" is inline, "key" is null with its value file present, and "gone" is null with no file.
  writeFileText(dir / kManifestFileName, R"({"a":"x","key":null,"gone":null})");
  writeFileText(dir / "3c6e0b8a9c15224a8228b9a98ca1531d", std::string(1200, 'v'));
  const auto before = snapshot(dir);
  ASSERT_FALSE(before.empty());

  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
  // Exit 3 marks damaged input. `get key` exits 0 because its own file is present; only commands
  // that touch "gone" fail.
  const Case cases[] = {
      // The key whose value file vanished is damage, reported alike by each.
      {{"keys", "--dir", dir_}, 3},
      {{"get", "key", "--dir", dir_}, 0},
      {{"get", "gone", "--dir", dir_}, 3},
      {{"dump", "--dir", dir_}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.front() + " " + c.arguments[1]);
    EXPECT_EQ(strings(c.arguments).exitCode, c.exitCode);
    EXPECT_EQ(snapshot(dir), before);
    char value[4];
    // getxattr must fail, meaning no reading command set the backup-exclusion attribute on the
    // folder.
    EXPECT_LT(::getxattr(dir.c_str(), std::string(kBackupExclusionAttribute).c_str(), value, sizeof value), 0);
  }
  // Despite exiting 3, dump still prints the two readable keys.
  EXPECT_EQ(testing::json(strings({"dump", "--dir", dir_}).out).MemberCount(), 2u) << "the vanished key is left out";

  // A damaged manifest is reported as damaged input, never shown as empty, and not replaced.
  writeFileText(dir / kManifestFileName, "{damaged");
  const auto dumped = strings({"dump", "--dir", dir_});
  EXPECT_EQ(dumped.exitCode, 3);
  EXPECT_EQ(dumped.out, "");
  EXPECT_NE(dumped.err.find("damaged"), std::string::npos) << dumped.err;
  EXPECT_EQ(readFileText(dir / kManifestFileName), "{damaged");

  // No directory: an error, and nothing is created.
  const std::string absent = (temp_.path() / "absent").string();
  // A missing folder is a failed operation (exit 1), not damage (exit 3).
  for (const char* command : {"keys", "dump"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(strings({command, "--dir", absent}).exitCode, 1);
    EXPECT_FALSE(fs::exists(absent));
  }
  EXPECT_EQ(strings({"get", "a", "--dir", absent}).exitCode, 1);
  EXPECT_FALSE(fs::exists(absent));
}

// Exit codes as tested: 2 for bad usage, 1 for a failed operation. An empty key gets past argument
// parsing but fails as an operation.
TEST_F(StringStorageCliTest, BadArgumentsExitTwo) {
  EXPECT_EQ(strings({"get", "a"}).exitCode, 2) << "--dir is required";
  EXPECT_EQ(strings({"set", "a", "--dir", dir_}).exitCode, 2) << "VALUE or --value-file is required";
  EXPECT_EQ(strings({"set", "a", "\xFF", "--dir", dir_}).exitCode, 2) << "not UTF-8";
  // No subcommand after "strings" is a usage error.
  EXPECT_EQ(strings({}).exitCode, 2);
  EXPECT_EQ(strings({"set", "", "x", "--dir", dir_}).exitCode, 1) << "an invalid key is a failed operation";
}

}  // namespace
}  // namespace quorvi::stringstore
