// quorvi-store kv as a user runs it: the built binary, its output and exit
// status, and the files it leaves.

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/store_registry.h"
#include "tests/kvstore/store_fixture.h"
#include "tests/kvstore/test_util.h"
#include "tests/tools/tool_runner.h"

namespace quorvi::tools {
namespace {

using kvstore::testing::readFile;
using kvstore::testing::TempDir;
using kvstore::testing::writeFile;

using Result = testing::ToolResult;

// Runs the built quorvi-store binary with the given arguments and extra environment entries, and
// returns its exit status, standard output and standard error.
Result run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  return testing::runTool(testing::binaryPath("tools/store/quorvi-store"), std::move(args), env);
}

// Each test gets a fresh temporary folder as the store root. kv builds kv <command> --root
// <folder> --id <id>, then appends the rest, so every call reaches the same store unless another
// id is given.
class KvCli : public ::testing::Test {
 protected:
  Result kv(const std::string& command, std::vector<std::string> rest = {}, const std::string& id = "app") {
    std::vector<std::string> args = {"kv", command, "--root", dir_.path(), "--id", id};
    args.insert(args.end(), rest.begin(), rest.end());
    return run(args);
  }
  TempDir dir_;
};

TEST_F(KvCli, SetAndGetEachKindAsTheBundleStoresThem) {
  struct Case {
    const char* key;
    const char* as;
    const char* given;
    const char* printed;
    const char* storedHex;
  } cases[] = {
      {"s", "string", "hello", "hello", "0568656c6c6f"},
      {"n", "number", "1.5", "1.5", "000000000000f83f"},
      {"big", "number", "1e21", "1e+21", "50efe2d6e41a4b44"},
      {"t", "bool", "true", "true", "01"},
      {"b", "bytes", "00FF10", "00ff10", "0300ff10"},
      {"e", "string", "", "", "00"},
  };
  // Each case sets a key with --as, reads it back as the same kind and looks for the stored hex in
  // dump. A number is printed in the tool's own form, so 1e21 comes back as 1e+21, and hex bytes
  // come back lowercase.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto set = kv("set", {c.key, c.given, "--as", c.as});
    ASSERT_EQ(set.status, 0) << set.err;
    auto get = kv("get", {c.key, "--as", c.as});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, std::string(c.printed) + "\n");
    auto getBytes = kv("dump");
    EXPECT_NE(getBytes.out.find(std::string("\"hex\": \"") + c.storedHex + "\""), std::string::npos) << getBytes.out;
  }
  // A string has no default kind to give: --as string is the default.
  EXPECT_EQ(kv("get", {"s"}).out, "hello\n");
  // The engine reads what the tool wrote.
  kvstore::StoreRegistry registry;
  // Opening the folder through the engine library checks that values written by the tool read back
  // there as their kind.
  registry.initialize(dir_.path(), 3);
  auto store = registry.open(kvstore::OpenOptions{.identifier = "app", .rootDirectory = dir_.path()});
  EXPECT_EQ(store->getString("s"), "hello");
  EXPECT_EQ(store->getNumber("n"), 1.5);
  EXPECT_EQ(store->getBoolean("t"), true);
}

TEST_F(KvCli, KeysAreSortedAndDumpIsOneJsonObject) {
  // Keys are set in the order zeta, alpha, mid, yet keys must print them sorted, with flag between
  // alpha and mid.
  for (const char* k : {"zeta", "alpha", "mid"}) ASSERT_EQ(kv("set", {k, k}).status, 0);
  ASSERT_EQ(kv("set", {"flag", "false", "--as", "bool"}).status, 0);
  EXPECT_EQ(kv("keys").out, "alpha\nflag\nmid\nzeta\n");
  auto dump = kv("dump");
  ASSERT_EQ(dump.status, 0);
  // The dump is one object whose members are indented by two spaces and their fields by four. Each
  // key shows hex, bytes, text and bool views of its one value.
  EXPECT_EQ(dump.out.front(), '{');
  EXPECT_NE(dump.out.find("\"alpha\": {\n    \"hex\": \"05616c706861\",\n    \"bytes\": \"616c706861\",\n    \"text\": "
                          "\"alpha\",\n    \"bool\": true\n  }"),
            std::string::npos)
      << dump.out;
  // A stored false is the same byte as an empty text.
  EXPECT_NE(dump.out.find("\"flag\": {\n    \"hex\": \"00\",\n    \"bytes\": \"\",\n    \"text\": \"\",\n    \"bool\": false\n  }"),
            std::string::npos)
      << dump.out;
}

// A store written with expiry on: each value ends with a little-endian u32
// expire stamp (seconds since 1970; 0 = never) and the meta file's flags say so.
TEST_F(KvCli, ExpiredKeysAreListedOnlyWhenAskedAndMarked) {
  // Builds a raw value by hand: one length byte, the text, then the stamp low byte first, so 1000
  // appends e8 03 00 00.
  auto withStamp = [](std::string_view text, std::uint32_t stamp) {
    std::vector<std::uint8_t> value{static_cast<std::uint8_t>(text.size())};
    value.insert(value.end(), text.begin(), text.end());
    for (int i = 0; i < 4; ++i) value.push_back(static_cast<std::uint8_t>(stamp >> (8 * i)));
    return value;
  };
  {
    // The store lives in its own block, so it is gone before the meta flags are patched and before
    // the tool runs.
    auto timed = kvstore::testing::openStore(dir_.path().string(), "app");
    ASSERT_TRUE(timed->setRaw("gone", withStamp("old news", 1000)));
    ASSERT_TRUE(timed->setRaw("kept", withStamp("still here", 0)));
  }
  {
    // Opening with in together with out keeps the meta file's content, since out alone would
    // truncate it; only the flags byte is overwritten.
    std::fstream meta(dir_.file("app.crc"), std::ios::in | std::ios::out | std::ios::binary);
    meta.seekp(static_cast<std::streamoff>(kvstore::format::kMetaFlagsOffset));
    meta.put(static_cast<char>(kvstore::format::kFlagExpiryEnabled));
  }
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    const char* err;  // a part of stderr; "" for none at all
  };
  // Stamp 1000 is 1000 seconds after 1970, printed as 00:16:40 on the first day, while stamp 0
  // never expires. So only gone counts as expired.
  const Case cases[] = {
      {{"keys"}, 0, "kept\n", "1 expired key is not listed"},
      {{"keys", "--include-expired"}, 0, "gone\t(expired 1970-01-01T00:16:40Z)\nkept\n", ""},
      {{"keys", "--json"}, 0, "[\"kept\"]\n", ""},
      {{"keys", "--json", "--include-expired"},
       0,
       "[{\"key\":\"gone\",\"expired\":true,\"expiresAt\":1000},"
       "{\"key\":\"kept\",\"expired\":false,\"expiresAt\":0}]\n",
       ""},
      {{"keys", "-0"}, 0, std::string("kept\0", 5), ""},
      {{"keys", "-0", "--include-expired"}, 2, "", "use --json with --include-expired"},
      {{"get", "gone"}, 1, "", "no key 'gone' in store 'app' (it expired at 1970-01-01T00:16:40Z"},
      {{"get", "kept"}, 0, "still here\n", ""},
  };
  // The first argument is the command and the rest follow the fixture's --root and --id. -0
  // together with --include-expired is refused with status 2 and points to --json.
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    const Result result = kv(c.args[0], rest);
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.out, c.out);
    // An empty expected err means stderr must be wholly empty, not merely lack some text.
    if (*c.err == '\0') {
      EXPECT_EQ(result.err, "");
    } else {
      EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    }
  }
}

TEST_F(KvCli, FailuresExitOneAndBadArgumentsTwo) {
  // No store exists yet, so get fails with status 1 and exactly one line on stderr.
  auto missingStore = kv("get", {"k"});
  EXPECT_EQ(missingStore.status, 1);
  EXPECT_EQ(std::count(missingStore.err.begin(), missingStore.err.end(), '\n'), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("app")));  // looking created nothing
  ASSERT_EQ(kv("set", {"k", "true", "--as", "bool"}).status, 0);
  EXPECT_EQ(kv("get", {"other"}).status, 1);
  EXPECT_EQ(kv("get", {"k", "--as", "number"}).status, 1);  // one byte is no double
  EXPECT_EQ(kv("delete", {"other"}).status, 1);
  // Status 2 marks arguments rejected before the store is touched: a value that does not parse as
  // the given kind, or an unknown kind. Leaving out --id is likewise a usage error.
  EXPECT_EQ(kv("set", {"k", "abc", "--as", "number"}).status, 2);
  EXPECT_EQ(kv("set", {"k", "abc", "--as", "float"}).status, 2);
  auto noId = run({"kv", "get", "--root", dir_.path(), "k"});
  EXPECT_EQ(noId.status, 2);
  EXPECT_EQ(kv("delete", {"k"}).status, 0);
  EXPECT_EQ(kv("keys").out, "");
}

TEST_F(KvCli, SpecialIdentifiersLiveInTheSpecialCharacterDirectory) {
  // An identifier holding a slash does not become a path under the root. The store goes into the
  // specialCharacter folder instead, and --multi-process opens that same store.
  ASSERT_EQ(kv("set", {"k", "v"}, "group/app").status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir_.file("specialCharacter")));
  EXPECT_EQ(kv("get", {"k"}, "group/app").out, "v\n");
  EXPECT_EQ(run({"kv", "keys", "--root", dir_.path(), "--id", "group/app", "--multi-process"}).out, "k\n");
}

TEST_F(KvCli, InspectingADamagedCopyChangesNeitherFile) {
  for (int i = 0; i < 20; ++i) ASSERT_EQ(kv("set", {"k" + std::to_string(i), "value"}).status, 0);
  auto verified = kv("verify");
  EXPECT_EQ(verified.status, 0);
  EXPECT_NE(verified.out.find("load: loadable as is"), std::string::npos) << verified.out;
  EXPECT_NE(verified.out.find("meta version: 4"), std::string::npos);

  auto data = readFile(dir_.file("app"));
  // The data file starts with a u32 read by u32At, and 4 plus that value is where its written part
  // ends. Subtracting 2 therefore hits a byte of the last record written, the one of k19.
  data[4 + kvstore::testing::u32At(data, 0) - 2] ^= 0x55;  // damage the last record
  writeFile(dir_.file("app"), data);
  // The meta file is kept to show that no reading command rewrites it.
  const auto meta = readFile(dir_.file("app.crc"));

  // Reading commands show what a load recovers, warn and exit 3.
  auto damaged = kv("verify");
  EXPECT_EQ(damaged.status, 3);
  EXPECT_NE(damaged.out.find("recoverable through the last confirmed"), std::string::npos) << damaged.out;
  auto keys = kv("keys");
  EXPECT_EQ(keys.status, 3);
  EXPECT_NE(keys.err.find("fails its check"), std::string::npos) << keys.err;
  EXPECT_NE(keys.err.find("a load recovers"), std::string::npos) << keys.err;
  EXPECT_EQ(kv("get", {"k19"}).status, 3);  // lost with the damaged tail
  EXPECT_EQ(kv("dump").status, 3);
  // None of the damaged reads repaired or truncated either file.
  EXPECT_EQ(readFile(dir_.file("app")), data);
  EXPECT_EQ(readFile(dir_.file("app.crc")), meta);
  // Cut the file and damage the size holder: nothing verifies any more.
  data.resize(100);
  data[5] ^= 1;
  writeFile(dir_.file("app"), data);
  // Once the size holder no longer matches, verify calls the content to be discarded, and keys
  // prints nothing yet still exits 3. The file keeps its 100 bytes.
  auto cut = kv("verify");
  EXPECT_EQ(cut.status, 3);
  EXPECT_NE(cut.out.find("to be discarded"), std::string::npos) << cut.out;
  auto none = kv("keys");
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.status, 3);
  EXPECT_NE(none.err.find("reads it as empty"), std::string::npos) << none.err;
  EXPECT_EQ(readFile(dir_.file("app")).size(), 100u);
}

TEST_F(KvCli, ClearAndTrimWork) {
  // 100 values of 80 bytes grow the data file past 4096 bytes, so after all but k0 are deleted,
  // trim has dead records to drop.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kv("set", {"k" + std::to_string(i), std::string(80, 'x')}).status, 0);
  EXPECT_GT(readFile(dir_.file("app")).size(), 4096u);
  for (int i = 1; i < 100; ++i) ASSERT_EQ(kv("delete", {"k" + std::to_string(i)}).status, 0);
  EXPECT_EQ(kv("trim").status, 0);
  EXPECT_EQ(kv("keys").out, "k0\n");
  // clear removes every key, and the emptied store still passes verify.
  EXPECT_EQ(kv("clear").status, 0);
  EXPECT_EQ(kv("keys").out, "");
  EXPECT_EQ(kv("verify").status, 0);
}

}  // namespace
}  // namespace quorvi::tools

namespace quorvi::tools {
namespace {

// Before each test, writes two key files into the store folder: key, holding secret and a newline,
// and new-key. keyFile turns one of those names into the --key-file option pair.
class KvCliEncrypted : public KvCli {
 protected:
  void SetUp() override {
    writeFile(dir_.file("key"), {'s', 'e', 'c', 'r', 'e', 't', '\n'});  // one trailing newline is dropped
    writeFile(dir_.file("new-key"), {'n', 'e', 'w'});
  }
  std::vector<std::string> keyFile(const std::string& name = "key") { return {"--key-file", dir_.file(name)}; }
};

TEST_F(KvCliEncrypted, KeysComeFromAFileOrTheEnvironment) {
  // Appends the --key-file option to a command's arguments.
  auto withFile = [this](std::vector<std::string> rest) {
    auto k = keyFile();
    rest.insert(rest.end(), k.begin(), k.end());
    return rest;
  };
  ASSERT_EQ(kv("set", withFile({"k", "hidden"})).status, 0);
  EXPECT_EQ(kv("get", withFile({"k"})).out, "hidden\n");
  const auto data = readFile(dir_.file("app"));
  // The plain value must not appear anywhere in the encrypted data file.
  EXPECT_EQ(std::string(data.begin(), data.end()).find("hidden"), std::string::npos);
  // The same key through the environment, without the newline.
  auto viaEnv = run({"kv", "get", "--root", dir_.path(), "--id", "app", "k"}, {"QUORVI_KV_KEY=secret"});
  EXPECT_EQ(viaEnv.status, 0) << viaEnv.err;
  EXPECT_EQ(viaEnv.out, "hidden\n");
  // Without the key: a one-line explanation, exit 1, and a write is refused.
  auto noKey = kv("keys");
  EXPECT_EQ(noKey.status, 1);
  EXPECT_NE(noKey.err.find("does not decode"), std::string::npos) << noKey.err;
  // A write without the key is refused as well, and the read after a wrong key shows the stored
  // value is intact.
  EXPECT_EQ(kv("set", {"x", "y"}).status, 1);
  auto wrong = run({"kv", "get", "--root", dir_.path(), "--id", "app", "k"}, {"QUORVI_KV_KEY=wrong"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(kv("get", withFile({"k"})).out, "hidden\n");  // nothing was lost
  // verify needs no key and guesses from the files alone.
  auto verify = kv("verify");
  EXPECT_EQ(verify.status, 0);
  EXPECT_NE(verify.out.find("encrypted: probably"), std::string::npos) << verify.out;
  // Given the key, verify confirms the encryption instead of guessing it.
  EXPECT_NE(kv("verify", withFile({})).out.find("encrypted: yes"), std::string::npos);
  // There is no option that takes the key itself.
  EXPECT_EQ(kv("get", {"k", "--key", "secret"}).status, 2);
}

TEST_F(KvCliEncrypted, RekeyEnciphersChangesAndRemovesTheKey) {
  ASSERT_EQ(kv("set", {"k", "plain-value"}).status, 0);
  // rekey with only --new-key-file encrypts a plain store; afterwards a get without a key fails
  // with status 1.
  auto toKey = run({"kv", "rekey", "--root", dir_.path(), "--id", "app", "--new-key-file", dir_.file("key")});
  ASSERT_EQ(toKey.status, 0) << toKey.err;
  EXPECT_EQ(kv("get", {"k"}).status, 1);
  EXPECT_EQ(kv("get", {"k", "--key-file", dir_.file("key")}).out, "plain-value\n");
  auto change = kv("rekey", {"--key-file", dir_.file("key"), "--new-key-file", dir_.file("new-key")});
  ASSERT_EQ(change.status, 0) << change.err;
  EXPECT_EQ(kv("get", {"k", "--key-file", dir_.file("new-key")}).out, "plain-value\n");
  // --remove-encryption needs the current key: the old one fails and leaves the store encrypted
  // under new-key.
  EXPECT_EQ(kv("rekey", {"--key-file", dir_.file("key"), "--remove-encryption"}).status, 1);  // wrong old key
  ASSERT_EQ(kv("rekey", {"--key-file", dir_.file("new-key"), "--remove-encryption"}).status, 0);
  EXPECT_EQ(kv("get", {"k"}).out, "plain-value\n");
  EXPECT_NE(kv("verify").out.find("encrypted: no"), std::string::npos);
}

}  // namespace
}  // namespace quorvi::tools
