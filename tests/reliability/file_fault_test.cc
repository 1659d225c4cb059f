// Stores on file systems that refuse what the store needs: a root that is
// missing, read-only or a plain file, a data file that is a folder, and a disk
// that fills up. Every operation must answer as it does for an unusable store
// (writes fail, reads find nothing) or work, and nothing stored before is lost.

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "kvstore/store_registry.h"
#include "tests/reliability/reliability_util.h"

namespace quorvi::reliability {
namespace {

namespace fs = std::filesystem;
using kvstore::StoreMode;

constexpr const char* kIdentifier = "fault.store";
constexpr uid_t kNobody = 65534;

std::shared_ptr<kvstore::StoreInstance> openStore(kvstore::StoreRegistry& registry, const std::string& root) {
  registry.initialize(root, 4);
  return registry.open(kvstore::OpenOptions{kIdentifier, std::nullopt, root, StoreMode::kSingleProcess, 0});
}

// Values stored before the fault; read back after it.
std::map<std::string, std::string> seedValues() {
  std::map<std::string, std::string> values;
  for (int i = 0; i < 6; ++i) values["seed" + std::to_string(i)] = std::string(100 + 700 * static_cast<std::size_t>(i), static_cast<char>('a' + i));
  return values;
}

void storeSeed(const std::string& root) {
  kvstore::StoreRegistry registry;
  auto store = openStore(registry, root);
  for (const auto& [key, value] : seedValues()) ASSERT_TRUE(store->setString(key, value));
  store->sync(true);
}

std::map<std::string, std::string> readAll(const std::string& root) {
  kvstore::StoreRegistry registry;
  auto store = openStore(registry, root);
  std::map<std::string, std::string> values;
  for (const std::string& key : store->allKeys()) values[key] = store->getString(key).value_or("(undecodable)");
  return values;
}

// Every operation of a store whose files cannot be used: writes (trim, clear,
// sync and re-keying included) fail, reads find nothing. "OK" or what
// answered otherwise.
std::string probeUnusable(const std::string& root) {
  kvstore::StoreRegistry registry;
  auto store = openStore(registry, root);
  std::string faults;
  const std::uint8_t bytes[] = {1, 2, 3};
  if (store->setString("new", "value")) faults += "setString succeeded; ";
  if (store->setBoolean("seed0", true)) faults += "setBoolean succeeded; ";
  if (store->setNumber("n", 1.5)) faults += "setNumber succeeded; ";
  if (store->setBuffer("b", bytes)) faults += "setBuffer succeeded; ";
  if (store->getString("seed0")) faults += "getString found a value; ";
  if (store->getBuffer("seed1")) faults += "getBuffer found a value; ";
  if (store->getNumber("seed1")) faults += "getNumber found a value; ";
  if (store->getBoolean("seed1")) faults += "getBoolean found a value; ";
  if (store->contains("seed0")) faults += "contains is true; ";
  if (!store->allKeys().empty() || store->count() != 0) faults += "keys listed; ";
  if (store->remove("seed0")) faults += "remove succeeded; ";
  const std::string_view several[] = {"seed1", "seed2"};
  if (store->removeKeys(several)) faults += "removeKeys succeeded; ";
  if (store->trim()) faults += "trim succeeded; ";
  if (store->clearAll()) faults += "clearAll succeeded; ";
  if (store->sync(true)) faults += "sync succeeded; ";
  if (store->recrypt(std::string_view("a new key"))) faults += "recrypt succeeded; ";
  return faults.empty() ? "OK" : faults;
}

// Drops root rights in a child, so that permission bits apply.
void dropPrivileges() {
  if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) std::abort();
}

struct FaultCase {
  const char* name;
  bool seed;                                          // store values before the fault
  std::function<std::string(const std::string&)> arrange;  // breaks things; returns the root to open
  bool unprivileged;                                  // open as a user bound by permissions
  bool usable;                                        // the store works under this fault
  std::function<void(const std::string&)> repair;     // undoes the fault before the values are read back
  std::function<void(const std::string&)> check;      // what must hold of the root afterwards
};

TEST(FileFaultTest, EveryOperationAnswersAndStoredValuesSurvive) {
  const FaultCase cases[] = {
      {"missing root", false, [](const std::string& dir) { return dir + "/not/there/yet"; }, false, true, nullptr,
       [](const std::string& root) { EXPECT_EQ(readAll(root).at("fresh"), "value"); }},
      {"root is a file", false,
       [](const std::string& dir) {
         std::ofstream(dir + "/plain") << "keep me";
         return dir + "/plain";
       },
       false, false, nullptr,
       [](const std::string& root) {
         std::ifstream in(root);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         EXPECT_EQ(text, "keep me");
       }},
      {"data file is a folder", false,
       [](const std::string& dir) {
         fs::create_directories(dir + "/root/" + kIdentifier + "/inside");
         return dir + "/root";
       },
       false, false, nullptr,
       [](const std::string& root) { EXPECT_TRUE(fs::is_directory(root + "/" + kIdentifier + "/inside")); }},
      {"read-only root holding a store", true,
       [](const std::string& dir) {
         const std::string root = dir + "/root";
         for (const auto& entry : fs::recursive_directory_iterator(root)) {
           fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0555) : fs::perms(0444));
         }
         fs::permissions(root, fs::perms(0555));
         return root;
       },
       true, false,
       [](const std::string& dir) {
         const std::string root = dir + "/root";
         fs::permissions(root, fs::perms(0755));
         for (const auto& entry : fs::recursive_directory_iterator(root)) {
           fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
         }
       },
       nullptr},
      {"read-only empty root", false,
       [](const std::string& dir) {
         fs::create_directories(dir + "/root");
         fs::permissions(dir + "/root", fs::perms(0555));
         return dir + "/root";
       },
       true, false, [](const std::string& dir) { fs::permissions(dir + "/root", fs::perms(0755)); }, nullptr},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));  // reachable for the unprivileged child
    if (c.seed) storeSeed(dir.file("root"));
    const std::string root = c.arrange(dir.path());
    ChildProcess child([&]() -> std::string {
      if (c.unprivileged) dropPrivileges();
      if (!c.usable) return probeUnusable(root);
      kvstore::StoreRegistry registry;
      auto store = openStore(registry, root);
      if (!store->setString("fresh", "value")) return "set failed";
      return store->getString("fresh") == "value" ? "OK" : "value not read back";
    });
    EXPECT_EQ(child.result(), "OK");
    if (c.repair) c.repair(dir.path());
    if (c.seed) {
      EXPECT_EQ(readAll(root), seedValues());
    }
    if (c.check) c.check(root);
  }
}

// A disk that fills up while the store grows: the write that needs room fails,
// the store keeps everything written before and stays usable.
std::string fillUntilRefused(const std::string& root, bool limitFileSize) {
  if (limitFileSize) {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
  }
  kvstore::StoreRegistry registry;
  auto store = openStore(registry, root);
  std::map<std::string, std::string> written = seedValues();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    const std::string key = "big" + std::to_string(i);
    const std::string value(6000 + static_cast<std::size_t>(i), static_cast<char>('A' + i % 26));
    if (store->setString(key, value)) {
      written[key] = value;
    } else {
      refused = true;
    }
  }
  if (!refused) return "the disk never filled";
  for (const auto& [key, value] : written) {
    if (store->getString(key) != value) return "after the refusal " + key + " no longer reads back";
  }
  // Still usable: a small change fits in the room already there.
  if (!store->remove("seed0")) return "remove after the refusal failed";
  written.erase("seed0");
  std::string out = "OK";
  for (const auto& [key, value] : written) out += "\n" + key;
  return out;
}

class FullDiskTest : public ::testing::TestWithParam<bool> {};

TEST_P(FullDiskTest, AWriteThatFindsNoRoomFailsAndLosesNothing) {
  const bool tmpfs = GetParam();
  TempDir dir;
  std::string root = dir.file("root");
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (!path.empty()) ::umount(path.c_str());
    }
  } unmount;
  if (tmpfs) {
    const std::string mountPoint = dir.file("small");
    fs::create_directories(mountPoint);
    if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "no small tmpfs can be mounted here: " << std::strerror(errno);
    }
    unmount.path = mountPoint;
    root = mountPoint + "/root";
  }
  storeSeed(root);
  ChildProcess child([&] { return fillUntilRefused(root, !tmpfs); });
  const std::string text = child.result();
  ASSERT_TRUE(text.starts_with("OK")) << text;
  std::map<std::string, std::string> found = readAll(root);
  std::size_t lines = 0;
  for (std::size_t at = 3; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string key = text.substr(at, end - at);
    EXPECT_TRUE(found.contains(key)) << key << " was acknowledged but is gone";
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(found.size(), lines);
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskTest, ::testing::Values(false, true),
                         [](const auto& p) { return std::string(p.param ? "SmallTmpfs" : "FileSizeLimit"); });

}  // namespace
}  // namespace quorvi::reliability
