// The power-loss model of the kill loop's power mode: what each sequence of
// file calls leaves on the disk image, a cut right after a chosen flush, and
// the key-value store's own sequences through it.

#include "tools/crashloop/power_cut_env.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "kvstore/store_naming.h"
#include "kvstore/store_registry.h"
#include "kvstore/write_back_copy.h"
#include "tests/reliability/reliability_util.h"

namespace quorvi::reliability {
namespace {

namespace fs = std::filesystem;
using kvstore::Env;
using kvstore::Status;
using tools::PowerCutEnv;

// The regular files directly in `folder`, name -> bytes.
std::map<std::string, std::string> filesIn(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[entry.path().filename().string()] = bytes.str();
  }
  return files;
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The calls a case makes, through the env, on files of `folder`.
class Calls {
 public:
  Calls(Env& env, std::string folder) : env_(env), folder_(std::move(folder)) {}
  int open(const std::string& name) {
    int fd = -1;
    EXPECT_TRUE(env_.open(path(name), true, &fd).ok()) << name;
    return fd;
  }
  void write(int fd, const std::string& name, const std::string& text) {
    EXPECT_TRUE(env_.writeAt(fd, path(name), 0, text.data(), text.size()).ok()) << name;
  }
  void truncate(int fd, const std::string& name, std::size_t size) {
    EXPECT_TRUE(env_.truncate(fd, path(name), size).ok()) << name;
  }
  void sync(int fd, const std::string& name) { EXPECT_TRUE(env_.syncData(fd, path(name)).ok()) << name; }
  void close(int fd, const std::string& name) { EXPECT_TRUE(env_.close(fd, path(name)).ok()) << name; }
  void remove(const std::string& name) { EXPECT_TRUE(env_.remove(path(name)).ok()) << name; }
  void rename(const std::string& from, const std::string& to) {
    EXPECT_TRUE(env_.rename(path(from), path(to)).ok()) << from;
  }
  void syncFolder() { EXPECT_TRUE(env_.syncFolder(folder_).ok()); }
  // Writes `text` from the start of a shared mapping of the file and flushes
  // the mapping, waiting for it or not.
  void writeMapped(int fd, const std::string& name, const std::string& text, bool wait) {
    std::uint8_t* memory = nullptr;
    ASSERT_TRUE(env_.map(fd, path(name), 4096, nullptr, &memory).ok()) << name;
    std::memcpy(memory, text.data(), text.size());
    EXPECT_TRUE(env_.syncMapping(memory, 4096, wait, path(name)).ok()) << name;
    EXPECT_TRUE(env_.unmap(memory, 4096, path(name)).ok()) << name;
  }
  [[nodiscard]] std::string path(const std::string& name) const { return folder_ + "/" + name; }

 private:
  Env& env_;
  const std::string folder_;
};

struct ImageCase {
  const char* name;
  std::map<std::string, std::string> before;  // the files when the image is captured
  std::function<void(Calls&)> calls;
  std::map<std::string, std::string> after;   // the files a reboot finds
};

TEST(PowerCutEnvTest, TheImageHoldsWhatTheFlushesMadeDurable) {
  const std::string page(4096, 'p');
  const std::string mapped = "mapped" + page.substr(6);
  const ImageCase cases[] = {
      {"a new file flushed, its folder not", {},
       [](Calls& c) {
         const int fd = c.open("new");
         c.write(fd, "new", "bytes");
         c.sync(fd, "new");
         c.close(fd, "new");
       },
       {}},
      {"a new file flushed, then its folder", {},
       [](Calls& c) {
         const int fd = c.open("new");
         c.write(fd, "new", "bytes");
         c.sync(fd, "new");
         c.syncFolder();
         c.close(fd, "new");
       },
       {{"new", "bytes"}}},
      {"a new file named by a folder flush, its bytes never flushed", {},
       [](Calls& c) {
         const int fd = c.open("new");
         c.write(fd, "new", "bytes");
         c.syncFolder();
         c.close(fd, "new");
       },
       {{"new", ""}}},
      {"bytes written after the last flush", {{"f", "old"}},
       [](Calls& c) {
         const int fd = c.open("f");
         c.write(fd, "f", "mid");
         c.sync(fd, "f");
         c.write(fd, "f", "new");
         c.close(fd, "f");
       },
       {{"f", "mid"}}},
      {"a cut to length 0 not flushed", {{"f", "whole copy"}},
       [](Calls& c) {
         const int fd = c.open("f");
         c.truncate(fd, "f", 0);
         c.syncFolder();
         c.close(fd, "f");
       },
       {{"f", "whole copy"}}},
      {"a cut to length 0 flushed", {{"f", "whole copy"}},
       [](Calls& c) {
         const int fd = c.open("f");
         c.truncate(fd, "f", 0);
         c.sync(fd, "f");
         c.close(fd, "f");
       },
       {{"f", ""}}},
      {"a removal without a folder flush", {{"f", "kept"}, {"g", "other"}},
       [](Calls& c) { c.remove("f"); },
       {{"f", "kept"}, {"g", "other"}}},
      {"a removal with a folder flush", {{"f", "gone"}, {"g", "other"}},
       [](Calls& c) {
         c.remove("f");
         c.syncFolder();
       },
       {{"g", "other"}}},
      {"a file removed and made again, flushed but not named", {{"f", "first file"}},
       [](Calls& c) {
         c.remove("f");
         const int fd = c.open("f");
         c.write(fd, "f", "second");
         c.sync(fd, "f");
         c.close(fd, "f");
       },
       {{"f", "first file"}}},
      {"a file removed and made again, then its folder flushed", {{"f", "first file"}},
       [](Calls& c) {
         c.remove("f");
         const int fd = c.open("f");
         c.write(fd, "f", "second");
         c.sync(fd, "f");
         c.syncFolder();
         c.close(fd, "f");
       },
       {{"f", "second"}}},
      {"a rename with a folder flush", {{"a", "bytes of a"}, {"b", "bytes of b"}},
       [](Calls& c) {
         c.rename("a", "b");
         c.syncFolder();
       },
       {{"b", "bytes of a"}}},
      {"a rename without one", {{"a", "bytes of a"}, {"b", "bytes of b"}},
       [](Calls& c) { c.rename("a", "b"); },
       {{"a", "bytes of a"}, {"b", "bytes of b"}}},
      {"a mapping flushed and waited for", {{"m", page}},
       [](Calls& c) {
         const int fd = c.open("m");
         c.writeMapped(fd, "m", "mapped", true);
         c.close(fd, "m");
       },
       {{"m", mapped}}},
      {"a mapping flushed without waiting", {{"m", page}},
       [](Calls& c) {
         const int fd = c.open("m");
         c.writeMapped(fd, "m", "mapped", false);
         c.close(fd, "m");
       },
       {{"m", page}}},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.path() / "files";
    const fs::path image = dir.path() / "image";
    fs::create_directories(folder);
    for (const auto& [name, bytes] : c.before) writeText(folder / name, bytes);
    tools::captureDiskImage(folder.string(), image.string());
    {
      PowerCutEnv env(folder.string(), image.string(), 0);
      Calls calls(env, folder.string());
      c.calls(calls);
    }
    tools::restoreDiskImage(image.string(), folder.string());
    EXPECT_EQ(filesIn(folder), c.after);
  }
}

// A writer that cuts the power after its second flush dies there, and the
// image holds that flush and not the third.
TEST(PowerCutEnvTest, CutsThePowerRightAfterTheChosenFlush) {
  TempDir dir;
  const fs::path folder = dir.path() / "files";
  const fs::path image = dir.path() / "image";
  fs::create_directories(folder);
  writeText(folder / "f", "zero");
  tools::captureDiskImage(folder.string(), image.string());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    PowerCutEnv env(folder.string(), image.string(), 2);
    Calls calls(env, folder.string());
    const int fd = calls.open("f");
    // Each write covers the start of the one before: "oneo", "twoo", "sixo".
    for (const char* text : {"one", "two", "six"}) {
      calls.write(fd, "f", text);
      calls.sync(fd, "f");
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(tools::flushesOfDiskImage(image.string()), 2u);
  tools::restoreDiskImage(image.string(), folder.string());
  EXPECT_EQ(filesIn(folder), (std::map<std::string, std::string>{{"f", "twoo"}}));
}

// The store's own sequences through the model. Each runs in a child that
// cuts the power after flush `cutAfter` (0: never; the child then ends by
// itself and the image is the disk as of its last flush); the files a reboot
// finds are opened with the real file system afterwards.
struct StoreRun {
  fs::path root;
  fs::path image;
};

std::map<std::string, std::string> rebootAndRead(const StoreRun& run, bool* recovered) {
  tools::restoreDiskImage(run.image.string(), run.root.string());
  kvstore::StoreRegistry registry;
  registry.initialize(run.root.string(), 4);
  auto store = registry.open(kvstore::OpenOptions{"power.store", std::nullopt, run.root.string()});
  std::map<std::string, std::string> values;
  for (const std::string& key : store->allKeys()) {
    const auto raw = store->getRaw(key);
    if (raw) values[key] = std::string(raw->begin(), raw->end());
  }
  if (recovered != nullptr) *recovered = store->loadReport().writeBackCompleted;
  return values;
}

int runInChild(const StoreRun& run, std::uint64_t cutAfter, const std::function<bool(kvstore::StoreInstance&)>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    PowerCutEnv env(run.root.string(), run.image.string(), cutAfter);
    kvstore::StoreRegistry registry;
    registry.initialize(run.root.string(), 4);
    registry.setEnv(&env);
    auto store = registry.open(kvstore::OpenOptions{"power.store", std::nullopt, run.root.string()});
    ::_exit(body(*store) ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A store made in this run: a sync that reports success makes its keys
// survive a power cut, the files' names included.
TEST(PowerCutEnvTest, AFreshStoreSyncedSurvivesACut) {
  TempDir dir;
  const StoreRun run{dir.path() / "root", dir.path() / "image"};
  fs::create_directories(run.root);
  tools::captureDiskImage(run.root.string(), run.image.string());
  const int status = runInChild(run, 0, [](kvstore::StoreInstance& store) {
    return store.setRaw("k", bytesOf("value")).ok() && store.sync(true).ok();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(rebootAndRead(run, nullptr), (std::map<std::string, std::string>{{"k", "value"}}));
}

// A full write-back cut right after each of its flushes: the disk holds a
// write-back copy every time, and where the data file was flushed with the
// new content before the meta file, the load finishes from the copy. Every key
// synced before is there in every case.
TEST(PowerCutEnvTest, AWriteBackCutAtEachFlushIsFinishedOrKept) {
  const std::string big(3000, 'v');
  std::size_t recoveries = 0;
  std::size_t copies = 0;
  for (std::uint64_t cut = 1; cut <= 8; ++cut) {
    SCOPED_TRACE("cut after flush " + std::to_string(cut));
    TempDir dir;
    const StoreRun run{dir.path() / "root", dir.path() / "image"};
    fs::create_directories(run.root);
    // Seeded and synced on a disk that holds everything; then grown until it
    // writes back, under the model.
    {
      kvstore::StoreRegistry registry;
      registry.initialize(run.root.string(), 4);
      auto store = registry.open(kvstore::OpenOptions{"power.store", std::nullopt, run.root.string()});
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->setRaw("seed" + std::to_string(i), bytesOf(big)).ok());
      ASSERT_TRUE(store->sync(true).ok());
    }
    tools::captureDiskImage(run.root.string(), run.image.string());
    // Overwrites until the power goes: the file fills with dead records, and
    // each write-back rewrites the content (and flushes) to reclaim them.
    const int status = runInChild(run, cut, [&](kvstore::StoreInstance& store) {
      for (int i = 0; i < 1000; ++i) {
        if (!store.setRaw("grow" + std::to_string(i % 4), bytesOf(big)).ok()) return false;
      }
      return true;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer made fewer flushes: " << status;
    const bool copy = kvstore::writeBackCopyPresent(
        Env::posix(), (run.root / kvstore::writeBackPathOf("power.store")).string());
    bool recovered = false;
    const std::map<std::string, std::string> values = rebootAndRead(run, &recovered);
    copies += copy ? 1 : 0;
    recoveries += recovered ? 1 : 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(values.count("seed" + std::to_string(i)), 1u);
    for (const auto& [key, value] : values) EXPECT_EQ(value, big) << key;
  }
  EXPECT_GT(copies, 0u);
  EXPECT_GT(recoveries, 0u);
}

// A clear removes the write-back copy without flushing the folder, and the
// copy's emptying was never flushed either: after a cut the copy is on disk
// again, whole, holding values the clear removed. The load must not bring
// them back.
TEST(PowerCutEnvTest, ACopyACutBringsBackAfterAClearIsNotApplied) {
  const std::string big(3000, 'v');
  TempDir dir;
  const StoreRun run{dir.path() / "root", dir.path() / "image"};
  fs::create_directories(run.root);
  tools::captureDiskImage(run.root.string(), run.image.string());
  const int status = runInChild(run, 0, [&](kvstore::StoreInstance& store) {
    for (int i = 0; i < 200; ++i) {
      if (!store.setRaw("k" + std::to_string(i % 4), bytesOf(big)).ok()) return false;
    }
    return store.sync(true).ok() && store.clearAll().ok();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  tools::restoreDiskImage(run.image.string(), run.root.string());
  ASSERT_TRUE(kvstore::writeBackCopyPresent(Env::posix(), (run.root / kvstore::writeBackPathOf("power.store")).string()))
      << "the cut did not bring the copy back: the case tests nothing";
  bool recovered = true;
  EXPECT_EQ(rebootAndRead(run, &recovered), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(recovered);
}

}  // namespace
}  // namespace quorvi::reliability
