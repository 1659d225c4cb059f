// quorvi-store kv with a device's only copy of a store: damaged copies are
// reported and never made worse, key files are never taken as "no key", a store
// another process has open is not written behind its back.

#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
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

// Runs the quorvi-store binary as a child process against stores in temporary directories and
// checks its exit status, stdout and stderr, plus snapshotTree comparisons showing that refused
// commands change nothing on disk. The KvSafety fixture builds every kv call with --root at
// dir_/kv and --id "app" by default, so data() is the store's data file and data()+".crc" its meta
// file. Most stores are built through the tool itself (fill), one through kvstore::StoreRegistry,
// and the link and container tests make their own TempDir per case. The tests expect status 0 on
// success, 1 for a refusal or wrong key, 2 for bad identifiers or key files, and 3 for a damaged
// store.
class KvSafety : public ::testing::Test {
 protected:
  // Builds argv as "kv <command> --root <root> --id <id>" followed by rest, so flags in rest come
  // after any key and value; env and input go to runTool as environment entries and stdin.
  ToolResult kv(const std::string& command, std::vector<std::string> rest = {}, const std::string& id = "app",
                const std::vector<std::string>& env = {}, const std::string& input = "") {
    std::vector<std::string> args = {"kv", command, "--root", root(), "--id", id};
    args.insert(args.end(), rest.begin(), rest.end());
    return runTool(testing::binaryPath("tools/store/quorvi-store"), args, env, input);
  }
  std::string root() const { return dir_.file("kv"); }
  // Data file for id "app"; its meta file sits beside it with a ".crc" suffix.
  std::string data() const { return dir_.file("kv/app"); }
  // Stores k0 through k(keys-1), each with value "value", one tool run per key; a failing set ends
  // fill at that key and fails the test.
  void fill(int keys) {
    for (int i = 0; i < keys; ++i) ASSERT_EQ(kv("set", {"k" + std::to_string(i), "value"}).status, 0);
  }
  // Fresh temporary directory per test, so a snapshot taken inside a test holds only what that
  // test created.
  TempDir dir_;
};

TEST_F(KvSafety, BadIdentifiersCreateNothing) {
  for (const char* id : {"", ".", "..", "specialCharacter"}) {
    SCOPED_TRACE(id);
    auto result = kv("set", {"k", "v"}, id);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.err.find("identifier"), std::string::npos) << result.err;
    // A snapshot with a single entry means the rejected command added nothing to the temporary
    // directory.
    EXPECT_TRUE(snapshotTree(dir_.path()).size() == 1) << "created something for '" << id << "'";
  }
}

TEST_F(KvSafety, DamagedCopiesAreReportedAndWrittenOnlyWithForceAfterABackup) {
  fill(20);
  // Healthy copies of both files, restored before each damage case so every case starts from the
  // same store.
  auto bytes = readFile(data());
  const auto meta = readFile(data() + ".crc");

  struct Damage {
    const char* name;
    std::function<void()> apply;
    const char* says;
  } damages[] = {
      {"meta file missing", [&] { fs::remove(data() + ".crc"); }, "no meta file"},
      {"flipped byte in the last record",
       [&] {
         auto damaged = bytes;
         // u32At reads the 32-bit length stored in the first four bytes; 4 + length - 2 is the
         // second-to-last byte of the region it covers, e.g. a length of 100 flips byte 102. XOR
         // with 0x55 changes that byte whatever its value.
         damaged[4 + kvstore::testing::u32At(damaged, 0) - 2] ^= 0x55;
         writeFile(data(), damaged);
       },
       "fails its check"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    writeFile(data(), bytes);
    writeFile(data() + ".crc", meta);
    // Snapshot comes after the damage, so the comparisons below check that the commands add
    // nothing further.
    d.apply();
    const auto before = snapshotTree(dir_.path());
    // Each reading command must fail with status 3 and name the damage, not fall back to an empty
    // store.
    for (const char* reader : {"keys", "dump", "verify"}) {
      SCOPED_TRACE(reader);
      auto read = kv(reader);
      EXPECT_EQ(read.status, 3);
      EXPECT_NE(read.err.find(d.says), std::string::npos) << read.err;
    }
    // Every writing command refuses without --force, and writes nothing.
    const std::vector<std::vector<std::string>> writers = {
        {"set", "new", "v"}, {"delete", "k1"}, {"clear"}, {"trim"}};
    for (const auto& w : writers) {
      SCOPED_TRACE(w.front());
      // Everything after the command name becomes rest, e.g. {"delete", "k1"} runs "kv delete
      // --root ... --id app k1".
      auto write = kv(w.front(), std::vector<std::string>(w.begin() + 1, w.end()));
      EXPECT_EQ(write.status, 3);
      EXPECT_NE(write.err.find("--force"), std::string::npos) << write.err;
      EXPECT_EQ(snapshotTree(dir_.path()), before);
    }
    // With --force: a backup of both files as they were, named on stderr.
    const auto damagedData = readFile(data());
    // In the "meta file missing" case the backup must not gain a .crc copy, so whether the meta
    // existed is recorded before the forced write.
    const bool hadMeta = fs::exists(data() + ".crc");
    const auto damagedMeta = readFile(data() + ".crc");
    auto forced = kv("set", {"new", "v", "--force"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // The backup path is cut from stderr starting at data()+".backup-" and ending at the first
    // comma or newline.
    const std::size_t at = forced.err.find(data() + ".backup-");
    ASSERT_NE(at, std::string::npos) << forced.err;
    std::string backup = forced.err.substr(at);
    backup = backup.substr(0, backup.find_first_of(",\n"));
    // If the meta backup was named first, dropping ".crc" leaves the data backup path the checks
    // below expect.
    if (backup.ends_with(".crc")) backup.resize(backup.size() - 4);
    EXPECT_EQ(readFile(backup), damagedData);
    EXPECT_EQ(fs::exists(backup + ".crc"), hadMeta);
    if (hadMeta) {
      EXPECT_EQ(readFile(backup + ".crc"), damagedMeta);
    }
    EXPECT_EQ(kv("get", {"new"}).out, "v\n");
    // Backups are deleted so the next case begins with only the store files in the root.
    for (const auto& entry : fs::directory_iterator(root())) {
      if (entry.path().filename().string().find(".backup-") != std::string::npos) fs::remove(entry.path());
    }
  }
}

TEST_F(KvSafety, KeyFilesThatGiveNoKeyAreErrorsAndRemovingEncryptionIsExplicit) {
  dir_.write("key", "secret\n");
  dir_.write("empty", "");
  // A file holding only a newline must count as empty, the same error as a zero-byte file, so a
  // trailing newline cannot smuggle in an empty key.
  dir_.write("newline-only", "\n");
  fs::create_directories(dir_.path() / "folder");
  // The store is encrypted with "secret"; every case below must leave it readable and
  // byte-for-byte unchanged.
  ASSERT_EQ(kv("set", {"k", "hidden", "--key-file", dir_.file("key")}).status, 0);
  const auto before = snapshotTree(dir_.path());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {"missing key file", {"--key-file", dir_.file("missing")}, "missing"},
      {"folder as key file", {"--key-file", dir_.file("folder")}, "not a regular file"},
      {"empty key file", {"--key-file", dir_.file("empty")}, "empty"},
      {"newline-only key file", {"--key-file", dir_.file("newline-only")}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the key "k" before the key-file flags, giving "get k --key-file <path>".
    auto get = kv("get", [&] {
      auto a = std::vector<std::string>{"k"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }());
    EXPECT_EQ(get.status, 2);
    EXPECT_NE(get.err.find(c.says), std::string::npos) << get.err;
    // As the new key of a rekey: never taken as "remove the encryption".
    auto rekey = kv("rekey", {"--key-file", dir_.file("key"), "--new-key-file", c.args[1]});
    EXPECT_EQ(rekey.status, 2);
    EXPECT_EQ(snapshotTree(dir_.path()), before);
  }
  // An empty QUORVI_KV_KEY in the environment is rejected with status 2 rather than read as no
  // key.
  EXPECT_EQ(kv("get", {"k"}, "app", {"QUORVI_KV_KEY="}).status, 2);
  // Rekey with no new key and no --remove-encryption is an argument error and leaves the store as
  // it was.
  EXPECT_EQ(kv("rekey", {"--key-file", dir_.file("key")}).status, 2) << "neither a new key nor --remove-encryption";
  EXPECT_EQ(snapshotTree(dir_.path()), before);
  // Only the explicit flag drops encryption; afterwards get needs no key and still returns the
  // plaintext.
  ASSERT_EQ(kv("rekey", {"--key-file", dir_.file("key"), "--remove-encryption"}).status, 0);
  EXPECT_EQ(kv("get", {"k"}).out, "hidden\n");
}

TEST_F(KvSafety, WrongKeySaysSoAndNeverAdvisesClearing) {
  dir_.write("key", "secret");
  dir_.write("other", "other-key");
  ASSERT_EQ(kv("set", {"k", "hidden", "--key-file", dir_.file("key")}).status, 0);
  for (const char* command : {"get", "set", "keys"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> rest = {"--key-file", dir_.file("other")};
    // get needs a key and set a key and value in front of the flags; keys takes only the flags.
    if (std::string(command) == "get") rest.insert(rest.begin(), "k");
    if (std::string(command) == "set") rest.insert(rest.begin(), {"k", "v"});
    auto result = kv(command, rest);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("probably wrong"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--key-file"), std::string::npos) << result.err;
    // The error must point at the key file and must never suggest clearing the store.
    EXPECT_EQ(result.err.find("clear"), std::string::npos) << result.err;
  }
  // The original key still reads the value, so the wrong-key set left the store intact.
  EXPECT_EQ(kv("get", {"k", "--key-file", dir_.file("key")}).out, "hidden\n");
}

TEST_F(KvSafety, AStoreAnotherProcessHasMappedIsNotWrittenWithoutForce) {
  fill(1);
  const auto bytes = readFile(data());
  // A child maps the data file as a running host would, and waits.
  int ready[2];
  // The child writes one byte, 'y' if its mapping worked and 'n' if not; the parent's blocking
  // read on ready[0] holds the test until the map exists.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(data().c_str(), O_RDWR);
    // A shared read-write map over the whole file, as a running host would hold; pause() keeps it
    // alive until the child is killed.
    void* map = ::mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    (void)!::write(ready[1], map == MAP_FAILED ? "n" : "y", 1);
    ::pause();
    ::_exit(0);
  }
  // The child is ended however the test leaves, a failed assertion included: left
  // waiting, it would keep the runner's output open and the run would never end.
  struct EndChild {
    // Child to kill and reap when endChild goes out of scope.
    pid_t pid;
    // SIGKILL ends the paused child; waitpid reaps it so no zombie is left behind.
    ~EndChild() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } endChild{child};
  char mapped = 0;
  ASSERT_EQ(::read(ready[0], &mapped, 1), 1);
  ASSERT_EQ(mapped, 'y');
  const auto before = snapshotTree(dir_.path());
  auto refused = kv("set", {"k0", "changed"});
  EXPECT_EQ(refused.status, 1);
  // The refusal must name the process holding the map by its pid.
  EXPECT_NE(refused.err.find("pid " + std::to_string(child)), std::string::npos) << refused.err;
  EXPECT_EQ(snapshotTree(dir_.path()), before);
  EXPECT_EQ(kv("get", {"k0"}).out, "value\n") << "reading is fine";
  // --force writes even while the mapping is held.
  auto forced = kv("set", {"k0", "changed", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(kv("get", {"k0"}).out, "changed\n");
  // In multi-process mode the store's own process lock coordinates the writers:
  // the tool warns that it cannot tell the other process's mode and writes.
  auto shared = kv("set", {"k0", "shared", "--multi-process"});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_NE(shared.err.find("multi-process"), std::string::npos) << shared.err;
  EXPECT_EQ(kv("get", {"k0", "--multi-process"}).out, "shared\n");
}

// A write through a store file that is a symbolic link would change the file
// it leads to, one the command was not given; reading follows links.
TEST(KvLinks, WritingCommandsRefuseAStoreWhoseFilesAreLinksOrLeaveTheRoot) {
  // Same binary as the fixture, run directly, since each row needs its own directory layout.
  const std::string tool = testing::binaryPath("tools/store/quorvi-store");
  struct Row {
    const char* name;
    const char* id;
    // Lays out <dir>/kv from a store "app" built in <dir>/elsewhere.
    std::function<void(const fs::path& dir)> layout;
    const char* refusal;  // what the error names; nullptr: the write goes through
  } rows[] = {
      {"data file links out", "app",
       [](const fs::path& d) {
         // Link target is relative to kv/, so it resolves to <dir>/elsewhere/app.
         fs::create_symlink("../elsewhere/app", d / "kv/app");
         fs::copy_file(d / "elsewhere/app.crc", d / "kv/app.crc");
       },
       "kv/app is a symbolic link to ../elsewhere/app"},
      {"meta file links out", "app",
       [](const fs::path& d) {
         fs::copy_file(d / "elsewhere/app", d / "kv/app");
         fs::create_symlink("../elsewhere/app.crc", d / "kv/app.crc");
       },
       "kv/app.crc is a symbolic link to ../elsewhere/app.crc"},
      {"write-back copy links out", "app",
       [](const fs::path& d) {
         fs::copy_file(d / "elsewhere/app", d / "kv/app");
         fs::copy_file(d / "elsewhere/app.crc", d / "kv/app.crc");
         // The store has no app:writeback file of its own; the link leads to victim, a one-byte
         // file that the outside snapshot would show as changed if written through.
         fs::create_symlink("../elsewhere/victim", d / "kv/app:writeback");
       },
       "kv/app:writeback is a symbolic link to ../elsewhere/victim"},
      {"data file links to another store inside the root", "app",
       [](const fs::path& d) {
         fs::copy_file(d / "elsewhere/app", d / "kv/other");
         // The link stays inside the root and is still refused: any link to a store file is
         // refused, not only links that leave the root.
         fs::create_symlink("other", d / "kv/app");
         fs::copy_file(d / "elsewhere/app.crc", d / "kv/app.crc");
       },
       "kv/app is a symbolic link to other"},
      {"folder of digest names links out", "a/b",
       [](const fs::path& d) { fs::create_symlink("../elsewhere", d / "kv/specialCharacter"); },
       "outside the root"},
      {"no link", "app",
       [](const fs::path& d) {
         fs::copy_file(d / "elsewhere/app", d / "kv/app");
         fs::copy_file(d / "elsewhere/app.crc", d / "kv/app.crc");
       },
       nullptr},
  };
  // Each row gets a fresh directory with a real store "app" built in elsewhere, holding k = v.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path d = dir.path();
    ASSERT_EQ(runTool(tool, {"kv", "set", "--root", (d / "elsewhere").string(), "--id", "app", "k", "v"}).status, 0);
    writeFile((d / "elsewhere/victim").string(), {'x'});
    fs::create_directory(d / "kv");
    row.layout(d);
    // Taken after the layout, so only the set below can change what lies under elsewhere.
    const auto outside = snapshotTree(d / "elsewhere");
    const std::string root = (d / "kv").string();

    auto set = runTool(tool, {"kv", "set", "--root", root, "--id", row.id, "k2", "v2", "--no-backup"});
    // nullptr marks the control row: plain copies, so the write must succeed and read back.
    if (row.refusal == nullptr) {
      EXPECT_EQ(set.status, 0) << set.err;
      EXPECT_EQ(runTool(tool, {"kv", "get", "--root", root, "--id", row.id, "k2"}).out, "v2\n");
    } else {
      EXPECT_EQ(set.status, 1) << set.err;
      EXPECT_NE(set.err.find(row.refusal), std::string::npos) << set.err;
      EXPECT_NE(set.err.find("is not written"), std::string::npos) << set.err;
    }
    EXPECT_EQ(snapshotTree(d / "elsewhere"), outside) << "nothing outside the root changed";
    // Rows using id "app" also check that reading through the links still returns the original
    // value.
    if (std::string(row.id) == "app") {
      auto get = runTool(tool, {"kv", "get", "--root", root, "--id", "app", "k"});
      EXPECT_EQ(get.out, "v\n") << "reading follows links: " << get.err;
    }
  }
  // recover writes its new store inside --into-root only: a folder of digest
  // names there that links out is refused, and nothing is written through it.
  {
    TempDir dir;
    const fs::path d = dir.path();
    ASSERT_EQ(runTool(tool, {"kv", "set", "--root", (d / "kv").string(), "--id", "app", "k", "v", "--create"}).status, 0);
    fs::create_directory(d / "elsewhere");
    fs::create_directory(d / "out");
    // Links the output root's folder out to elsewhere before recover writes id "a/b" into it.
    fs::create_symlink("../elsewhere", d / "out/specialCharacter");
    auto recovered = runTool(tool, {"kv", "recover", "--root", (d / "kv").string(), "--id", "app", "--into", "a/b",
                                    "--into-root", (d / "out").string()});
    EXPECT_EQ(recovered.status, 1) << recovered.err;
    EXPECT_NE(recovered.err.find("outside the root"), std::string::npos) << recovered.err;
    // The link target must stay empty even though recover was asked to write there.
    EXPECT_TRUE(fs::is_empty(d / "elsewhere")) << "nothing was written through the link";
  }
  // A root given through a link is the one the user named: written.
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  // "named" links to "real"; the root itself given as a link is accepted, unlike links to the
  // files inside it.
  fs::create_symlink("real", dir.path() / "named");
  auto named = runTool(tool, {"kv", "set", "--root", (dir.path() / "named").string(), "--id", "app", "k", "v"});
  EXPECT_EQ(named.status, 0) << named.err;
  // The store file lands in the link's target directory.
  EXPECT_TRUE(fs::exists(dir.path() / "real/app"));
}

TEST_F(KvSafety, JsonOutputRoundTripsAnyKeyAndValuesComeFromFiles) {
  // A 5 MiB value, set from a file and read back unchanged with --raw.
  const std::string big(5 * 1024 * 1024, 'x');
  dir_.write("big", big);
  ASSERT_EQ(kv("set", {"big", "--value-file", dir_.file("big")}).status, 0);
  EXPECT_EQ(kv("get", {"big", "--raw"}).out, big);
  // Length 4 is given explicitly so the leading NUL byte stays in the string.
  const std::string binary("\x00\xff\x01\n", 4);
  // "--value-file -" reads the value from stdin, which runTool fills with binary.
  auto fromStdin = kv("set", {"bin", "--as", "bytes", "--value-file", "-"}, "app", {}, binary);
  ASSERT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_EQ(kv("get", {"bin", "--as", "bytes", "--raw"}).out, binary);
  // Without --raw, bytes print as lowercase hex: 00 ff 01 0a for the four input bytes.
  EXPECT_EQ(kv("get", {"bin", "--as", "bytes"}).out, "00ff010a\n");
  // "-0" is taken as the number's value here, not as a flag.
  ASSERT_EQ(kv("set", {"neg", "-0", "--as", "number"}).status, 0);
  ASSERT_EQ(kv("set", {"nan", "NaN", "--as", "number"}).status, 0);
  ASSERT_EQ(kv("set", {"line\nbreak\"quote", "v"}).status, 0);
  EXPECT_EQ(kv("get", {"neg", "--as", "number"}).out, "-0\n");
  // The number goes into JSON as the string "-0", so its negative sign survives the round trip.
  EXPECT_EQ(kv("get", {"neg", "--as", "number", "--json"}).out, "{\"key\":\"neg\",\"as\":\"number\",\"value\":\"-0\"}\n");
  // Keys come out sorted, with the newline and quote in the third key escaped.
  EXPECT_EQ(kv("keys", {"--json"}).out, "[\"big\",\"bin\",\"line\\nbreak\\\"quote\",\"nan\",\"neg\"]\n");
  using namespace std::string_literals;
  // "-0" on keys separates keys with NUL bytes; the s suffix keeps the embedded NULs in the
  // expected string.
  EXPECT_EQ(kv("keys", {"-0"}).out, "big\0bin\0line\nbreak\"quote\0nan\0neg\0"s);
  auto dump = kv("dump");
  // NaN and -0 appear in dump as strings too.
  EXPECT_NE(dump.out.find("\"number\": \"NaN\""), std::string::npos) << dump.out.substr(0, 300);
  EXPECT_NE(dump.out.find("\"number\": \"-0\""), std::string::npos);
  EXPECT_NE(dump.out.find("\"bytes\": \"00ff010a\""), std::string::npos);
}

TEST_F(KvSafety, TrimSaysWhatItDid) {
  fill(1);
  auto trim = kv("trim");
  EXPECT_EQ(trim.status, 0) << trim.err;
  // On a store with nothing dead, trim reports it has nothing to reclaim.
  EXPECT_NE(trim.out.find("nothing to reclaim"), std::string::npos) << trim.out;
  {
    // Many records, most of them deleted again: a data file larger than its live records need.
    kvstore::StoreRegistry registry;
    registry.initialize(root(), 3);
    auto store = registry.open(kvstore::OpenOptions{.identifier = "app", .rootDirectory = root()});
    // 100 records of 200 bytes each; then removing k1 to k99 leaves only k0 live.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->setString("k" + std::to_string(i), std::string(200, 'x')));
    for (int i = 1; i < 100; ++i) store->remove("k" + std::to_string(i));
    // Synced before the scope ends and the store closes, so the tool sees the final file.
    store->sync(true);
  }
  // verify tells what a trim would reclaim before it runs.
  auto verify = kv("verify");
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_NE(verify.out.find("a trim would reclaim 9"), std::string::npos) << verify.out;  // 99 of 100 records dead
  trim = kv("trim");
  EXPECT_EQ(trim.status, 0) << trim.err;
  EXPECT_NE(trim.out.find("trimmed store 'app'"), std::string::npos) << trim.out;
  // The trailing space keeps "0" from matching the start of a larger count.
  EXPECT_NE(kv("verify").out.find("dead bytes: 0 "), std::string::npos);
}

}  // namespace
}  // namespace quorvi::tools

namespace quorvi::tools {
namespace {

TEST(StoreContainer, ListsEveryStoreOfAContainerAndFlagsTheDamagedOnes) {
  TempDir home;
  const std::string tool = testing::binaryPath("tools/store/quorvi-store");
  const std::string root = home.file("Documents/kv");
  // --create makes the Documents/kv root inside the fake home.
  ASSERT_EQ(runTool(tool, {"kv", "set", "--create", "--root", root, "--id", "settings", "theme", "dark"}).status, 0);
  ASSERT_EQ(runTool(tool, {"kv", "set", "--root", root, "--id", "a/b", "k", "v"}).status, 0);
  home.write("Library/Application Support/com.example.app/QRVStringStorage_V1/manifest.json", R"({"note":"x"})");
  // Listing a container must change nothing under the home.
  const auto before = snapshotTree(home.path());
  auto healthy = runTool(tool, {"container", "--home", home.path().string()});
  EXPECT_EQ(healthy.status, 0) << healthy.err;
  EXPECT_NE(healthy.out.find("settings"), std::string::npos) << healthy.out;
  EXPECT_NE(healthy.out.find("specialCharacter/"), std::string::npos) << healthy.out;
  EXPECT_NE(healthy.out.find("string storage (current)"), std::string::npos) << healthy.out;
  EXPECT_NE(healthy.out.find("1 keys"), std::string::npos) << healthy.out;
  EXPECT_EQ(snapshotTree(home.path()), before);
  // Losing one store's meta file turns the whole listing into status 3 with the store marked
  // damaged.
  fs::remove(root + "/settings.crc");
  auto damaged = runTool(tool, {"container", "--home", home.path().string()});
  EXPECT_EQ(damaged.status, 3);
  EXPECT_NE(damaged.out.find("damaged"), std::string::npos) << damaged.out;
  // kv list reports the same damage, per identifier, in JSON.
  auto list = runTool(tool, {"kv", "list", "--root", root, "--json"});
  EXPECT_EQ(list.status, 3);
  EXPECT_NE(list.out.find("\"identifier\":\"settings\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("\"health\":\"damaged\""), std::string::npos) << list.out;
}

TEST(StoreContainer, TheStoresOwnLogLinesShowOnlyWithVerbose) {
  TempDir dir;
  const std::string tool = testing::binaryPath("tools/store/quorvi-store");
  const std::string root = dir.file("kv");
  ASSERT_EQ(runTool(tool, {"kv", "set", "--root", root, "--id", "s", "k", "v"}).status, 0);
  auto quiet = runTool(tool, {"kv", "set", "--root", root, "--id", "s", "k", "w"});
  // Without -v, a successful set prints nothing to stderr.
  EXPECT_EQ(quiet.err, "");
  // -v comes before the "kv" subcommand; with it the store's own info log lines, starting "[I] <",
  // reach stderr.
  auto verbose = runTool(tool, {"-v", "kv", "set", "--root", root, "--id", "s", "k", "x"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_NE(verbose.err.find("[I] <"), std::string::npos) << verbose.err;
}

}  // namespace
}  // namespace quorvi::tools
