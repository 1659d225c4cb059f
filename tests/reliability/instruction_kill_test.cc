// Kills between two instructions: one store operation runs in a child process
// that the test single-steps (ptrace); after every instruction that changed
// the first bytes of the meta file (record, write-back mark, key check), the
// store's three files are kept as a SIGKILL right there would leave them. Each
// kept state is then opened as a new process would open it and must hold the
// values from before the operation or after it, under the key from before or
// after it, and take writes.
//
// The fault sweep fails file calls; a kill also falls between two stores into
// the shared mappings, where no file call is made. Such a kill leaves the page
// cache as the last instruction left it, so a multi-byte field written in the
// wrong order shows here.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/store_registry.h"
#include "kvstore/write_back_copy.h"
#include "tests/reliability/reliability_util.h"

namespace quorvi::reliability {
namespace {

namespace fs = std::filesystem;
using kvstore::StoreInstance;
using kvstore::StoreMode;
using kvstore::StoreRegistry;

constexpr const char* kIdentifier = "stepped.store";
constexpr const char* kFirstKey = "first-key-16byte";
constexpr const char* kSecondKey = "second-key";
// The bytes of the meta file compared after every instruction: the record,
// the write-back mark and the key check.
constexpr std::size_t kWatchedMetaBytes = 152;
// A bound on the instructions of one operation, so that a run that loops is
// seen as such.
constexpr std::uint64_t kMaxSteps = 50'000'000;

using Values = std::map<std::string, std::string>;
using Key = std::optional<std::string>;

std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeWhole(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The store's three files under `root`.
fs::path dataFile(const fs::path& root) { return root / kIdentifier; }
fs::path metaFile(const fs::path& root) {
  return fs::path(dataFile(root)) += kvstore::format::kMetaSuffix;
}
fs::path copyFile(const fs::path& root) {
  return fs::path(dataFile(root)) += kvstore::kWriteBackSuffix;
}

// The store's files as one kill left them.
struct Files {
  std::uint64_t step = 0;
  std::string data;
  std::string meta;
  std::optional<std::string> copy;  // absent: no write-back copy file
};

Files takeFiles(const fs::path& root, std::uint64_t step) {
  Files files;
  files.step = step;
  files.data = readWhole(dataFile(root));
  files.meta = readWhole(metaFile(root));
  std::error_code ec;
  if (fs::exists(copyFile(root), ec)) files.copy = readWhole(copyFile(root));
  return files;
}

void putFiles(const fs::path& root, const Files& files) {
  fs::create_directories(root);
  writeWhole(dataFile(root), files.data);
  writeWhole(metaFile(root), files.meta);
  if (files.copy) writeWhole(copyFile(root), *files.copy);
}

std::shared_ptr<StoreInstance> openIn(StoreRegistry& registry, const fs::path& root,
                                      const Key& key) {
  kvstore::OpenOptions options;
  options.identifier = kIdentifier;
  options.rootDirectory = root.string();
  options.mode = StoreMode::kSingleProcess;
  options.encryptionKey = key;
  return registry.open(options);
}

Values readAll(StoreInstance& store) {
  Values values;
  for (const std::string& name : store.allKeys())
    values[name] = store.getString(name).value_or("(undecodable)");
  return values;
}

// What one run found: the states kept, or why the stepping failed.
struct Stepped {
  std::vector<Files> states;
  std::uint64_t steps = 0;
  std::string failure;  // empty when the operation ran to its end
};

// Opens the store at `root` under `key` in a child process, stops it, then
// single-steps `operation` to its end, keeping the files after every
// instruction that changed the watched meta bytes.
Stepped stepThrough(const fs::path& root, const Key& key,
                    const std::function<bool(StoreInstance&)>& operation) {
  Stepped result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.failure = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    StoreRegistry registry;
    registry.initialize(root.string(), 4);
    auto store = openIn(registry, root, key);
    (void)store->count();  // loaded before the stepping starts
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    ::_exit(operation(*store) ? 0 : 4);
  }
  const auto reap = [&] {
    ::kill(pid, SIGKILL);
    int ignored = 0;
    (void)::waitpid(pid, &ignored, 0);
  };
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
    result.failure = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "ptrace is not permitted here"
                                                                   : "the child did not stop";
    reap();
    return result;
  }
  const fs::path metaPath = metaFile(root);
  const int meta = ::open(metaPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (meta < 0) {
    result.failure = "open " + metaPath.string() + ": " + std::strerror(errno);
    reap();
    return result;
  }
  std::array<char, kWatchedMetaBytes> last{};
  std::array<char, kWatchedMetaBytes> now{};
  (void)::pread(meta, last.data(), last.size(), 0);
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SINGLESTEP, pid, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) {
      result.failure = std::string("ptrace: ") + std::strerror(errno);
      break;
    }
    if (::waitpid(pid, &status, 0) != pid) {
      result.failure = std::string("waitpid: ") + std::strerror(errno);
      break;
    }
    if (WIFEXITED(status)) {
      if (WEXITSTATUS(status) != 0)
        result.failure = "the operation failed (" + std::to_string(WEXITSTATUS(status)) + ")";
      break;
    }
    if (WIFSIGNALED(status)) {
      result.failure = "the child died of signal " + std::to_string(WTERMSIG(status));
      break;
    }
    deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    if (++result.steps > kMaxSteps) {
      result.failure = "more than " + std::to_string(kMaxSteps) + " instructions";
      break;
    }
    if (::pread(meta, now.data(), now.size(), 0) == static_cast<ssize_t>(now.size()) &&
        now != last) {
      last = now;
      result.states.push_back(takeFiles(root, result.steps));
    }
  }
  ::close(meta);
  if (!result.failure.empty()) reap();
  return result;
}

struct Case {
  const char* name;
  Values seeded;
  std::function<bool(StoreInstance&)> operation;
  Values after;  // what the operation leaves
  Key keyAfter;  // the key the store is under afterwards
  // Run after the seeding, before the stepping; leaves the seeded values.
  std::function<bool(StoreInstance&)> prepare = nullptr;
};

std::string valueOf(const std::string& key, std::size_t length) {
  return key + std::string(length, static_cast<char>('a' + key.size() % 26));
}

std::vector<Case> cases() {
  const Values three = {{"a", valueOf("a", 30)}, {"b", valueOf("b", 300)}, {"c", valueOf("c", 5)}};
  Values grown = three;
  grown["big"] = valueOf("big", 6000);
  Values overwritten = {{"solo", valueOf("solo2", 40)}};
  return {
      {"a set that grows the file and writes it back", three,
       [](StoreInstance& s) { return s.setString("big", valueOf("big", 6000)).ok(); }, grown,
       kFirstKey},
      {"a set that rewrites the only key from the start",
       {{"solo", valueOf("solo", 40)}},
       [](StoreInstance& s) { return s.setString("solo", valueOf("solo2", 40)).ok(); },
       overwritten,
       kFirstKey},
      {"a clear", three, [](StoreInstance& s) { return s.clearAll().ok(); }, {}, kFirstKey},
      {"the first set after a clear",
       {},
       [](StoreInstance& s) { return s.setString("a", valueOf("a", 30)).ok(); },
       {{"a", valueOf("a", 30)}},
       kFirstKey,
       [](StoreInstance& s) {
         return s.setString("x", valueOf("x", 3000)).ok() && s.clearAll().ok();
       }},
      {"a change of key", three,
       [](StoreInstance& s) { return s.recrypt(std::string_view(kSecondKey)).ok(); }, three,
       kSecondKey},
      {"a removal of the key", three, [](StoreInstance& s) { return s.recrypt(std::nullopt).ok(); },
       three, std::nullopt},
  };
}

// "" when the files open to the state before or after the operation, under
// the key before or after it, and take a write; else what is wrong.
std::string checkState(const fs::path& root, const Case& c) {
  std::string found;
  for (const Key& key : {Key(kFirstKey), c.keyAfter}) {
    StoreRegistry registry;
    registry.initialize(root.string(), 4);
    auto store = openIn(registry, root, key);
    if (store->writesRefused()) {
      found += "refused under " + key.value_or("no key") + "; ";
      continue;
    }
    const Values values = readAll(*store);
    if (values != c.seeded && values != c.after) {
      found += std::to_string(values.size()) + " keys under " + key.value_or("no key") +
               " that are neither state; ";
      continue;
    }
    if (!store->setString("later", "taken").ok() || store->getString("later") != "taken") {
      return "takes no write under " + key.value_or("no key");
    }
    return "";
  }
  return found;
}

TEST(InstructionKillTest, AKillAtAnyInstructionLeavesTheStateBeforeOrAfter) {
  kvstore::setLogThreshold(4);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = fs::path(dir.path()) / "root";
    fs::create_directories(root);
    {
      StoreRegistry registry;
      registry.initialize(root.string(), 4);
      auto store = openIn(registry, root, Key(kFirstKey));
      for (const auto& [key, value] : c.seeded) ASSERT_TRUE(store->setString(key, value).ok());
      if (c.prepare) {
        ASSERT_TRUE(c.prepare(*store.get()));
      }
      ASSERT_TRUE(store->sync(true).ok());
    }
    const Stepped stepped = stepThrough(root, Key(kFirstKey), c.operation);
    if (stepped.failure == "ptrace is not permitted here") GTEST_SKIP() << stepped.failure;
    ASSERT_EQ(stepped.failure, "") << "after " << stepped.steps << " instructions";
    ASSERT_FALSE(stepped.states.empty()) << "the operation never wrote the meta file";
    int faults = 0;
    for (const Files& files : stepped.states) {
      const fs::path trial = fs::path(dir.path()) / ("at-" + std::to_string(files.step));
      putFiles(trial, files);
      const std::string problem = checkState(trial, c);
      if (!problem.empty() && ++faults <= 3) {
        ADD_FAILURE() << "killed after instruction " << files.step << " of " << stepped.steps
                      << ": " << problem;
      }
      fs::remove_all(trial);
    }
    EXPECT_EQ(faults, 0) << "of " << stepped.states.size() << " states kept";
  }
  kvstore::setLogThreshold(3);
}

}  // namespace
}  // namespace quorvi::reliability
