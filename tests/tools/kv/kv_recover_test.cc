// quorvi-store kv on a copy taken off a device, the steps of the device-copy
// workflow: recover a damaged store into a new one, dump and import back with
// every value kind, backups before content is removed or rewritten, no tree
// grown from a typo in --root, and no output lost without an exit status
// saying so.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kvstore/kv_log.h"
#include "kvstore/store_registry.h"
#include "tests/kvstore/test_util.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/tool_runner.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;
using kvstore::testing::readFile;
using kvstore::testing::writeFile;
using test_support::TempDir;
using testing::runTool;
using testing::snapshotTree;
using testing::ToolResult;

// Each test gets a temporary folder whose kv subfolder is the store root. tool runs the binary
// with optional standard input, and kv builds kv <command> --root <root> --id <id> plus the rest.
class KvDeviceCopy : public ::testing::Test {
 protected:
  ToolResult tool(std::vector<std::string> args, const std::string& input = "") {
    return runTool(testing::binaryPath("tools/store/quorvi-store"), std::move(args), {}, input);
  }
  ToolResult kv(const std::string& command, std::vector<std::string> rest = {}, const std::string& id = "app") {
    std::vector<std::string> args = {"kv", command, "--root", root(), "--id", id};
    args.insert(args.end(), rest.begin(), rest.end());
    return tool(args);
  }
  // root and data only build paths; the kv folder appears when the first write makes it.
  std::string root() const { return dir_.file("kv"); }
  std::string data(const std::string& id = "app") const { return dir_.file("kv/" + id); }
  // Keys "key01".."keyNN" with text values, one record each, in that order.
  void fill(int keys) {
    for (int i = 1; i <= keys; ++i) {
      // %02d pads to two digits, so 3 gives key03 and the names sort in the order they were set.
      char key[16];
      std::snprintf(key, sizeof(key), "key%02d", i);
      ASSERT_EQ(kv("set", {key, std::string("value of ") + key}).status, 0);
    }
  }
  // The data file offset of the record of `key` (its key length byte).
  std::size_t recordOffset(const std::string& key) {
    // Finds the first place the key's text appears in the raw data file. The value text also
    // contains the key, but it comes after the key itself, so the byte before the first match is
    // the key's length byte.
    const auto bytes = readFile(data());
    const std::string text(bytes.begin(), bytes.end());
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos);
    return at - 1;
  }
  std::vector<std::string> keysOf(const std::string& id) {
    // Splits the keys listing at newlines; a run with no output gives an empty vector.
    auto listed = kv("keys", {}, id);
    std::vector<std::string> keys;
    std::size_t start = 0;
    for (std::size_t end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1) {
      keys.push_back(listed.out.substr(start, end - start));
    }
    return keys;
  }
  TempDir dir_;
};

// Key names from..to in key%02d form, skipping except. 0 skips none because names start at 1, and
// numbered(1, 13, 3) gives 12 names.
std::vector<std::string> numbered(int from, int to, int except = 0) {
  std::vector<std::string> keys;
  for (int i = from; i <= to; ++i) {
    if (i == except) continue;
    char key[16];
    std::snprintf(key, sizeof(key), "key%02d", i);
    keys.push_back(key);
  }
  return keys;
}

TEST_F(KvDeviceCopy, RecoverKeepsEveryRecordThatDecodesInANewStoreAndNamesWhatItSkipped) {
  fill(13);
  // A damaged length byte: a load keeps nothing (the digest fails), the walk
  // loses only that record.
  auto bytes = readFile(data());
  const std::size_t third = recordOffset("key03");
  const std::size_t fourth = recordOffset("key04");
  // Overwriting key03's length byte with 0x7f breaks that record alone, and the record of key04
  // still starts at fourth.
  bytes[third] = 0x7f;
  writeFile(data(), bytes);
  EXPECT_EQ(keysOf("app").size(), 0u) << "a load of the damaged copy keeps nothing";
  // Taken after the damage, so it records the damaged copy as recover must leave it.
  const auto before = snapshotTree(dir_.path());

  auto recovered = kv("recover", {"--into", "saved"});
  // recover exits 3 because it skipped bytes, even though it did write the new store.
  EXPECT_EQ(recovered.status, 3) << recovered.err;
  EXPECT_NE(recovered.out.find("recovered 12 keys of store 'app' into the new store 'saved'"), std::string::npos)
      << recovered.out;
  // The skipped span runs from key03's record to key04's, so its length is fourth minus third.
  EXPECT_NE(recovered.out.find("skipped " + std::to_string(fourth - third) + " bytes at data file offset " +
                               std::to_string(third)),
            std::string::npos)
      << recovered.out;
  EXPECT_EQ(keysOf("saved"), numbered(1, 13, 3));
  EXPECT_EQ(kv("get", {"key13"}, "saved").out, "value of key13\n");
  // The original files are as they were; only the new store was added.
  auto after = snapshotTree(dir_.path());
  // Only paths present before are compared, so the new store's files may be added but nothing old
  // may change.
  for (const auto& [path, state] : before) EXPECT_EQ(after[path], state) << path;

  // A second recover under another name reports the same skip as a JSON offset and length.
  auto json = kv("recover", {"--into", "again", "--json"});
  EXPECT_EQ(json.status, 3);
  EXPECT_NE(json.out.find("\"skipped\":[{\"offset\":" + std::to_string(third) + ",\"length\":" +
                          std::to_string(fourth - third) + "}]"),
            std::string::npos)
      << json.out;
}

TEST_F(KvDeviceCopy, RecoverReadsACopyWithoutItsMetaFile) {
  fill(16);
  fs::remove(data() + ".crc");
  EXPECT_EQ(keysOf("app").size(), 0u) << "a load reads a store without its meta file as empty";
  auto recovered = kv("recover");
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  // recover succeeds with status 0 and only warns on stderr that there is no meta file.
  EXPECT_NE(recovered.err.find("no meta file"), std::string::npos) << recovered.err;
  std::string name;
  // With no --into, the new store's name starts with app.recovered-; its meta file ends in .crc
  // and is passed over.
  for (const auto& entry : fs::directory_iterator(root())) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("app.recovered-") && !file.ends_with(".crc")) name = file;
  }
  ASSERT_FALSE(name.empty()) << recovered.out;
  EXPECT_NE(recovered.out.find("into the new store '" + name + "'"), std::string::npos) << recovered.out;
  EXPECT_EQ(keysOf(name), numbered(1, 16));
}

TEST_F(KvDeviceCopy, RecoverNeverWritesOverAStore) {
  fill(2);
  ASSERT_EQ(kv("set", {"other", "kept"}, "taken").status, 0);
  const auto before = snapshotTree(dir_.path());
  // Each refusal must leave the whole tree unchanged. An existing store and a missing --into-root
  // fail with status 1; the original's own name and a folder path are usage errors with status 2.
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* says;
  } rows[] = {
      {{"--into", "taken"}, 1, "exists"},
      {{"--into", "app"}, 2, "never the original"},
      {{"--into", ".."}, 2, "names a folder"},
      {{"--into", "x", "--into-root", dir_.file("missing/kv")}, 1, "does not exist"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[1]);
    auto result = kv("recover", row.args);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
    EXPECT_EQ(snapshotTree(dir_.path()), before);
  }
}

TEST_F(KvDeviceCopy, DumpThenImportIsAnExactRoundTripForEveryValueKind) {
  // One key holds a NUL byte and another is not UTF-8, so the dump must carry keys as bytes.
  const std::string nulKey("nul\0key", 7);
  const std::string byteKey = "bytes \xff\xfe key";
  const std::vector<std::uint8_t> binary = {0x00, 0xff, 0x80, 0x22, 0x5c, 0x0a};
  {
    kvstore::StoreRegistry registry;
    registry.initialize(root(), 5);
    kvstore::OpenOptions open;
    open.identifier = "app";
    open.rootDirectory = root();
    auto store = registry.open(open);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->setString("text", "caf\xc3\xa9 \"quoted\" \\ line\nnext"));
    ASSERT_TRUE(store->setString("empty", ""));
    ASSERT_TRUE(store->setNumber("number", 1.5));
    // -0.0, NaN and negative infinity have no plain JSON number form, so they test that the dump
    // keeps the exact bytes.
    ASSERT_TRUE(store->setNumber("negative zero", -0.0));
    ASSERT_TRUE(store->setNumber("nan", std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(store->setNumber("infinity", -std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(store->setBoolean("true", true));
    ASSERT_TRUE(store->setBoolean("false", false));
    ASSERT_TRUE(store->setBuffer("binary", binary));
    ASSERT_TRUE(store->setString(nulKey, "under a NUL key"));
    ASSERT_TRUE(store->setString(byteKey, "under a key that is not UTF-8"));
    // sync writes the values out before the tool reads the same files.
    store->sync(true);
  }
  auto dump = kv("dump");
  ASSERT_EQ(dump.status, 0) << dump.err;
  writeFile(dir_.file("dump.json"), std::vector<std::uint8_t>(dump.out.begin(), dump.out.end()));
  auto imported = kv("import", {dir_.file("dump.json")}, "copy");
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_NE(imported.out.find("imported 11 values into store 'copy'"), std::string::npos) << imported.out;
  // The copy must dump to exactly the same text as the original.
  EXPECT_EQ(kv("dump", {}, "copy").out, dump.out);
  // Standard input works too, and the raw bytes agree key by key.
  ASSERT_EQ(tool({"kv", "import", "--root", root(), "--id", "piped", "-"}, dump.out).status, 0);
  kvstore::StoreRegistry registry;
  registry.initialize(root(), 5);
  auto openStore = [&](const std::string& id) {
    kvstore::OpenOptions open;
    open.identifier = id;
    open.rootDirectory = root();
    return registry.open(open);
  };
  auto original = openStore("app");
  auto piped = openStore("piped");
  ASSERT_TRUE(original && piped);
  auto keys = original->allKeys();
  // 11 keys, one for each set call above.
  EXPECT_EQ(keys.size(), 11u);
  // getRaw compares the stored bytes rather than a decoded reading.
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(piped->getRaw(key), original->getRaw(key));
  }
  EXPECT_EQ(piped->getRaw(nulKey), original->getRaw(nulKey));
}

TEST_F(KvDeviceCopy, ImportRefusesADumpThatDoesNotParseAndWritesNothing) {
  // Each text is broken in one way; import must fail with status 3, name the problem and leave the
  // tree unchanged, even with --create.
  const struct {
    const char* name;
    const char* text;
    const char* says;
  } rows[] = {
      {"cut off", "{\"a\": {\"hex\": \"01\"}", "is not JSON"},
      {"not an object", "[1, 2]", "is not a JSON object"},
      {"a member without a value", "{\"a\": {\"other\": 1}}", "the member 'a' has none of"},
      {"bad hex", "{\"a\": {\"hex\": \"0g\"}}", "not hex bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    writeFile(dir_.file("dump.json"), std::vector<std::uint8_t>(row.text, row.text + std::strlen(row.text)));
    const auto before = snapshotTree(dir_.path());
    auto result = kv("import", {dir_.file("dump.json"), "--create"});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
    EXPECT_EQ(snapshotTree(dir_.path()), before);
  }
}

TEST_F(KvDeviceCopy, CommandsThatRemoveOrRewriteContentKeepABackupFirstAndSaySo) {
  writeFile(dir_.file("new-key"), {'s', 'e', 'c', 'r', 'e', 't'});
  // A dump with one member, k1, holding the bool true.
  writeFile(dir_.file("dump.json"), std::vector<std::uint8_t>{'{', '"', 'k', '1', '"', ':', '{', '"', 'b', 'o', 'o',
                                                               'l', '"', ':', 't', 'r', 'u', 'e', '}', '}'});
  struct Row {
    const char* command;
    std::vector<std::string> args;
    bool backup;
    const char* says;
  } rows[] = {
      {"clear", {}, true, "cleared store 'app': removed 3 keys"},
      {"delete", {"k1"}, true, "deleted 'k1' from store 'app'"},
      {"trim", {}, true, "store 'app'"},
      {"rekey", {"--new-key-file", dir_.file("new-key")}, true, "is now encrypted with the new key"},
      {"set", {"k1", "again"}, true, "set 'k1' in store 'app' (replacing its value)"},
      {"import", {dir_.file("dump.json")}, true, "imported 1 value into store 'app' (1 replaced)"},
      {"set", {"fresh", "value"}, false, "set 'fresh' in store 'app'"},
  };
  for (const Row& row : rows) {
    // Each row runs once with a backup and once with --no-backup, each time on a freshly built
    // store.
    for (const bool noBackup : {false, true}) {
      SCOPED_TRACE(std::string(row.command) + (noBackup ? " --no-backup" : ""));
      fs::remove_all(root());
      for (const char* key : {"k1", "k2", "k3"}) {
        // Three keys, each set by its own tool call, so the store holds k1, k2 and k3 before the
        // command.
        ASSERT_EQ(tool({"kv", "set", "--root", root(), "--id", "app", key, "v"}).status, 0);
      }
      ASSERT_EQ(kv("set", {"k2", "replaced"}).status, 0);  // a dead record for trim
      // Backups left by the setup writes are deleted, so that only the row's command can add one.
      for (const auto& entry : fs::directory_iterator(root())) {
        if (entry.path().filename().string().find(".backup-") != std::string::npos) fs::remove(entry.path());
      }
      std::vector<std::string> args = row.args;
      if (noBackup) args.push_back("--no-backup");
      auto result = kv(row.command, args);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_NE(result.out.find(row.says), std::string::npos) << result.out;
      std::vector<std::string> backups;
      for (const auto& entry : fs::directory_iterator(root())) {
        const std::string name = entry.path().filename().string();
        if (name.find(".backup-") != std::string::npos) backups.push_back(name);
      }
      // A backup is two entries, the data file and its .crc meta file; --no-backup or a set of a
      // new key makes none.
      const bool expected = row.backup && !noBackup;
      EXPECT_EQ(backups.size(), expected ? 2u : 0u);
      if (!expected) continue;
      EXPECT_NE(result.out.find("backup of the files as they were: "), std::string::npos) << result.out;
      // The backup is a store of its own holding what was there before.
      std::string id = backups[0].ends_with(".crc") ? backups[1] : backups[0];
      // The data file's name serves as the id, and reading k2 from it gives replaced, the value
      // from before the command ran.
      EXPECT_EQ(kv("get", {"k2"}, id).out, "replaced\n");
    }
  }
}

TEST_F(KvDeviceCopy, WritingCommandsCreateOnlyTheLastFolderOfTheRootUnlessAskedTo) {
  // Documnets is misspelled and missing, so the root lacks two folders.
  const std::string typo = dir_.file("Documnets/kv");
  auto refused = tool({"kv", "set", "--root", typo, "--id", "app", "k", "v"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("folder " + dir_.file("Documnets") + " does not exist"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("--create"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(dir_.file("Documnets")));
  // The last folder alone is made, as mkdir makes it.
  EXPECT_EQ(tool({"kv", "set", "--root", dir_.file("kv"), "--id", "app", "k", "v"}).status, 0);
  // With --create, every missing folder of the root is made.
  auto created = tool({"kv", "set", "--root", typo, "--id", "app", "k", "v", "--create"});
  EXPECT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(fs::exists(typo + "/app"));
  writeFile(dir_.file("dump.json"), {'{', '}'});
  // import keeps the same rule: a root lacking two folders is refused and nothing is made.
  EXPECT_EQ(tool({"kv", "import", "--root", dir_.file("a/b/kv"), "--id", "app", dir_.file("dump.json")}).status, 1);
  EXPECT_FALSE(fs::exists(dir_.file("a")));
}

TEST_F(KvDeviceCopy, OutputThatCannotBeWrittenIsStatusOneWithTheReason) {
  fill(3);
  ASSERT_EQ(tool({"strings", "set", "--dir", dir_.file("strings"), "k", "v"}).status, 0);
  // Every command's standard output goes to /dev/full, where writes fail with ENOSPC. Each must
  // exit 1 and give the reason rather than exit 0.
  const std::vector<std::vector<std::string>> commands = {
      {"kv", "keys", "--root", root(), "--id", "app"},
      {"kv", "keys", "--root", root(), "--id", "app", "--json"},
      {"kv", "get", "--root", root(), "--id", "app", "key01"},
      {"kv", "dump", "--root", root(), "--id", "app"},
      {"kv", "verify", "--root", root(), "--id", "app"},
      {"kv", "list", "--root", root()},
      {"kv", "set", "--root", root(), "--id", "app", "key09", "v"},
      {"kv", "recover", "--root", root(), "--id", "app", "--into", "r"},
      {"container", "--home", dir_.path().string()},
      {"strings", "keys", "--dir", dir_.file("strings")},
      {"strings", "get", "--dir", dir_.file("strings"), "k"},
      {"strings", "dump", "--dir", dir_.file("strings")},
      {"--help"},
      {"--version"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : std::string()));
    auto result = testing::runToolWithOutputFile(testing::binaryPath("tools/store/quorvi-store"), args, "/dev/full");
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("quorvi-store: could not write standard output: No space left on device"),
              std::string::npos)
        << result.err;
  }
}

// Runs quorvi-store with files limited to `limit` bytes (SIGXFSZ ignored, so a
// write past the limit fails with EFBIG as a full quota would).
ToolResult runWithFileSizeLimit(std::vector<std::string> args, rlim_t limit) {
  // The soft and hard file size limits are both set to limit.
  return runTool(testing::binaryPath("tools/store/quorvi-store"), std::move(args), {}, "", "", [limit] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
  });
}

TEST_F(KvDeviceCopy, AWriteTheFileSystemRefusesIsAFailureWithTheSystemsReason) {
  fill(2);
  // 64 KiB of x, far more than the 8192-byte limit the set row gets, so the write that would store
  // it fails.
  writeFile(dir_.file("big"), std::vector<std::uint8_t>(64 * 1024, 'x'));
  writeFile(dir_.file("dump.json"), std::vector<std::uint8_t>{'{', '"', 'b', '"', ':', '{', '"', 't', 'e', 'x', 't', '"',
                                                               ':', '"', 'x', '"', '}', '}'});
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"set", {"kv", "set", "--root", root(), "--id", "app", "big", "--value-file", dir_.file("big"), "--no-backup"}},
      {"recover", {"kv", "recover", "--root", root(), "--id", "app", "--into", "copy"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Room for the existing files and their copies, not for a grown data file.
    auto result = runWithFileSizeLimit(row.args, row.name == std::string("set") ? 8192 : 1);
    // recover gets a limit of 1 byte, so writing its new store fails at once. File too large is
    // the system's text for EFBIG, passed through as the reason.
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
  }
  // After both failures the original store still reads key01 and has no key named big.
  EXPECT_EQ(kv("get", {"key01"}).out, "value of key01\n") << "the store is as it was";
  EXPECT_EQ(kv("get", {"big"}).status, 1);
}

}  // namespace
}  // namespace quorvi::tools
