// The fault sweep: workloads that grow the file, overwrite one key until it is
// written back, clear, trim and re-key, on a plain store, an encrypted one and
// a store shared by two processes, each run again with one file call failed in
// turn: EIO and ENOSPC, once and from then on, and a power cut after the call.
// The files are then opened without faults, and:
//   - nothing crashed (each run is a child process);
//   - every write that reported success is there, every key seeded before is
//     there unless its removal reported success, and no key appears that was
//     never written (after a power cut: the state of the last flush that
//     reported success, or anything written after it);
//   - the store takes writes again.
// A short sweep (a spread of call positions) runs always; the whole sweep,
// every position, runs with QUORVI_LONG_SWEEP=1 and prints its figures.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kvstore/env/fault_env.h"
#include "kvstore/kv_log.h"
#include "kvstore/store_registry.h"
#include "tests/reliability/reliability_util.h"

namespace quorvi::reliability {
namespace {

using kvstore::Env;
using kvstore::FaultEnv;
using kvstore::FileCall;
using kvstore::Status;
using kvstore::StoreInstance;
using kvstore::StoreMode;
using kvstore::StoreRegistry;

constexpr const char* kIdentifier = "sweep.store";
constexpr const char* kCipherKey = "sweep-cipher-key";
constexpr const char* kRekeyedKey = "first-key-bytes!";

using Value = std::optional<std::string>;  // absent: the key is not there

// What each key may read as after the run, kept from the answers the store
// gave: `now` without a power cut, `sinceFlush` with one.
class Expectations {
 public:
  void seeded(const std::string& key, const std::string& value) {
    now_[key] = {value};
    sinceFlush_[key] = {value};
  }
  // A write of `value` (absent: a removal) that reported `ok`.
  void wrote(const std::string& key, const Value& value, bool ok) {
    // A key never written before may be missing whatever this write did.
    now_.try_emplace(key, std::set<Value>{std::nullopt});
    sinceFlush_.try_emplace(key, std::set<Value>{std::nullopt});
    if (ok) {
      now_[key] = {value};
    } else {
      now_[key].insert(value);
    }
    sinceFlush_[key].insert(value);
  }
  void cleared(bool ok) {
    for (auto& [key, values] : now_) wrote(key, std::nullopt, ok);
  }
  void flushed() { sinceFlush_ = now_; }

  // "" when `found` is allowed, else what is wrong.
  [[nodiscard]] std::string check(const std::map<std::string, std::string>& found, bool powerCut) const {
    const auto& allowed = powerCut ? sinceFlush_ : now_;
    std::string faults;
    for (const auto& [key, values] : allowed) {
      auto it = found.find(key);
      const Value value = it == found.end() ? Value() : Value(it->second);
      if (values.count(value) == 0) {
        faults += key + (value ? " reads " + value->substr(0, 20) : std::string(" is missing")) + "; ";
      }
    }
    for (const auto& [key, value] : found) {
      if (allowed.count(key) == 0) faults += key + " was never written; ";
    }
    return faults;
  }

 private:
  std::map<std::string, std::set<Value>> now_;
  std::map<std::string, std::set<Value>> sinceFlush_;
};

struct StoreKind {
  const char* name;
  bool encrypted;
  bool twoProcesses;
};

// The stores of one run: one, or two registries on the same files in
// multi-process mode, each behaving as a process of its own.
class Stores {
 public:
  Stores(const std::string& root, const StoreKind& kind, Env* env, std::optional<std::string> key = std::nullopt) {
    for (int i = 0; i < (kind.twoProcesses ? 2 : 1); ++i) {
      auto registry = std::make_unique<StoreRegistry>();
      registry->initialize(root, kvstore::logThreshold());
      kvstore::OpenOptions options;
      options.identifier = kIdentifier;
      options.rootDirectory = root;
      options.mode = kind.twoProcesses ? StoreMode::kMultiProcess : StoreMode::kSingleProcess;
      if (kind.encrypted) options.encryptionKey = key ? *key : std::string(kCipherKey);
      options.env = env;
      stores_.push_back(registry->open(options));
      registries_.push_back(std::move(registry));
    }
  }
  // The store of the next operation: the two processes take turns.
  StoreInstance& next() { return *stores_[turn_++ % stores_.size()]; }

 private:
  std::vector<std::unique_ptr<StoreRegistry>> registries_;
  std::vector<std::shared_ptr<StoreInstance>> stores_;
  std::size_t turn_ = 0;
};

// One workload's operations, each answer kept in the expectations.
class Run {
 public:
  Run(Stores& stores, Expectations& expect) : stores_(stores), expect_(expect) {}

  void set(const std::string& key, const std::string& value) {
    expect_.wrote(key, value, stores_.next().setString(key, value).ok());
  }
  void remove(const std::string& key) { expect_.wrote(key, std::nullopt, stores_.next().remove(key).ok()); }
  void removeKeys(const std::vector<std::string>& keys) {
    std::vector<std::string_view> views(keys.begin(), keys.end());
    const bool ok = stores_.next().removeKeys(views).ok();
    for (const std::string& key : keys) expect_.wrote(key, std::nullopt, ok);
  }
  void clear() { expect_.cleared(stores_.next().clearAll().ok()); }
  void trim() { (void)stores_.next().trim(); }
  void recrypt(std::optional<std::string_view> key) { (void)stores_.next().recrypt(key); }
  void sync() {
    if (stores_.next().sync(true).ok()) expect_.flushed();
  }

 private:
  Stores& stores_;
  Expectations& expect_;
};

std::string valueOf(const std::string& key, int round, std::size_t length) {
  return key + "#" + std::to_string(round) + std::string(length, static_cast<char>('a' + round % 26));
}

struct Workload {
  const char* name;
  std::function<void(Run&)> body;
  bool plainOnly = false;  // re-keys the store itself
};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> all = {
      {"grow",
       [](Run& run) {
         for (int i = 0; i < 24; ++i) {
           run.set("grow" + std::to_string(i), valueOf("grow", i, 180));
           if (i % 8 == 7) run.sync();
         }
       }},
      {"overwrite one key",
       [](Run& run) {
         for (int i = 0; i < 24; ++i) {
           run.set("hot", valueOf("hot", i, 300));
           if (i % 8 == 7) run.sync();
         }
       }},
      {"clear",
       [](Run& run) {
         run.set("before", valueOf("before", 0, 100));
         run.remove("seed1");
         run.sync();
         run.clear();
         run.set("after", valueOf("after", 0, 100));
         run.sync();
       }},
      {"trim",
       [](Run& run) {
         for (int i = 0; i < 16; ++i) run.set("bulk" + std::to_string(i), valueOf("bulk", i, 400));
         run.sync();
         std::vector<std::string> gone;
         for (int i = 0; i < 14; ++i) gone.push_back("bulk" + std::to_string(i));
         run.removeKeys(gone);
         run.remove("seed2");
         run.trim();
         run.set("kept", valueOf("kept", 0, 50));
         run.sync();
       }},
      {"recrypt",
       [](Run& run) {
         run.recrypt(std::string_view(kRekeyedKey));
         run.set("enciphered", valueOf("enciphered", 0, 120));
         run.sync();
         run.recrypt(std::nullopt);
         run.set("plain", valueOf("plain", 0, 120));
         run.sync();
       },
       true},
  };
  return all;
}

const StoreKind kKinds[] = {
    {"plain", false, false},
    {"encrypted", true, false},
    {"two processes", false, true},
};

struct Mode {
  const char* name;
  int error;
  bool sticky;
  bool powerCut;
};

const Mode kModes[] = {
    {"EIO once", EIO, false, false},     {"ENOSPC once", ENOSPC, false, false}, {"EIO sticky", EIO, true, false},
    {"ENOSPC sticky", ENOSPC, true, false}, {"power cut", 0, false, true},
};

std::map<std::string, std::string> readBack(StoreInstance& store) {
  std::map<std::string, std::string> values;
  for (const std::string& key : store.allKeys()) values[key] = store.getString(key).value_or("(undecodable)");
  return values;
}

// The store kind's key for reading back: a run that re-keys ends without one.
std::optional<std::string> keyOf(const StoreKind& kind) {
  return kind.encrypted ? std::optional<std::string>(kCipherKey) : std::nullopt;
}

void seedStore(const std::string& root, const StoreKind& kind, Expectations& expect) {
  Stores stores(root, kind, Env::posix());
  StoreInstance& store = stores.next();
  for (int i = 0; i < 6; ++i) {
    const std::string key = "seed" + std::to_string(i);
    const std::string value = valueOf(key, i, 40 + 60 * static_cast<std::size_t>(i));
    if (!store.setString(key, value).ok()) std::abort();
    expect.seeded(key, value);
  }
  if (!store.sync(true).ok()) std::abort();
}

// The file calls one workload makes without faults.
std::uint64_t countCalls(const StoreKind& kind, const Workload& workload) {
  TempDir dir;
  Expectations expect;
  seedStore(dir.path(), kind, expect);
  FaultEnv env;
  {
    Stores stores(dir.path(), kind, &env);
    Run run(stores, expect);
    workload.body(run);
  }
  return env.calls();
}

// One run with call `position` failed as `mode` says: "OK" or what went wrong.
std::string runOnce(const StoreKind& kind, const Workload& workload, const Mode& mode, std::uint64_t position) {
  TempDir dir;
  ChildProcess child([&]() -> std::string {
    Expectations expect;
    seedStore(dir.path(), kind, expect);
    FaultEnv env;
    if (mode.powerCut) {
      env.cutPowerAfter(position);
    } else {
      env.inject({std::nullopt, position, mode.error, mode.sticky});
    }
    {
      Stores stores(dir.path(), kind, &env);
      Run run(stores, expect);
      workload.body(run);
    }
    if (mode.powerCut) {
      const Status dropped = env.dropUnflushed();
      if (!dropped.ok()) return "power cut not simulated: " + dropped.toString();
    }
    // Opened again without faults. A re-keying run may have ended under
    // either key: the first that decodes the content is the store's.
    std::vector<std::optional<std::string>> keys = {keyOf(kind)};
    if (workload.plainOnly) keys.push_back(std::string(kRekeyedKey));
    std::string faults;
    for (const auto& key : keys) {
      StoreKind reading = kind;
      reading.encrypted = key.has_value();
      Stores stores(dir.path(), reading, Env::posix(), key);
      StoreInstance& store = stores.next();
      if (store.writesRefused() && &key != &keys.back()) continue;
      faults = expect.check(readBack(store), mode.powerCut);
      const Status after = store.setString("after the fault", "taken");
      if (!after.ok()) {
        faults += "refuses writes: " + after.toString();
      } else if (store.getString("after the fault") != "taken") {
        faults += "a new write does not read back";
      }
      break;
    }
    return faults.empty() ? "OK" : faults;
  });
  return child.result();
}

struct Figures {
  std::uint64_t runs = 0;
  std::uint64_t failures = 0;
};

Figures sweep(const StoreKind& kind, const Workload& workload, bool whole, std::vector<std::string>& faults) {
  Figures figures;
  const std::uint64_t calls = countCalls(kind, workload);
  // The short sweep takes eight positions spread over the run, the first and
  // the last among them.
  std::set<std::uint64_t> positions;
  for (std::uint64_t i = 0; i < (whole ? calls : 8); ++i) {
    positions.insert(whole ? i + 1 : 1 + (calls - 1) * i / 7);
  }
  for (const std::uint64_t position : positions) {
    for (const Mode& mode : kModes) {
      ++figures.runs;
      const std::string result = runOnce(kind, workload, mode, position);
      if (result != "OK") {
        ++figures.failures;
        faults.push_back(std::string(kind.name) + " / " + workload.name + " / " + mode.name + " at call " +
                         std::to_string(position) + " of " + std::to_string(calls) + ": " + result);
      }
    }
  }
  return figures;
}

// Runs the stores in memory-backed folders where there are some: a sweep
// flushes thousands of times, which says nothing more on a disk.
class MemoryTemporaryFolders {
 public:
  MemoryTemporaryFolders() {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) previous_ = old;
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec)) ::setenv("TMPDIR", "/dev/shm", 1);
  }
  ~MemoryTemporaryFolders() {
    if (previous_) {
      ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> previous_;
};

// QUORVI_SWEEP_CASE="<kind>|<workload>|<mode>|<call>" (as a fault names
// them) runs that one run alone, with the store's log at info level.
TEST(FaultSweepTest, OneRunAlone) {
  const char* chosen = std::getenv("QUORVI_SWEEP_CASE");
  if (chosen == nullptr) GTEST_SKIP() << "QUORVI_SWEEP_CASE not set";
  const std::string text(chosen);
  std::vector<std::string> parts;
  for (std::size_t at = 0;;) {
    const std::size_t bar = text.find('|', at);
    parts.push_back(text.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  ASSERT_EQ(parts.size(), 4u) << text;
  kvstore::setLogThreshold(1);
  for (const StoreKind& kind : kKinds) {
    for (const Workload& workload : workloads()) {
      for (const Mode& mode : kModes) {
        if (parts[0] != kind.name || parts[1] != workload.name || parts[2] != mode.name) continue;
        EXPECT_EQ(runOnce(kind, workload, mode, std::stoull(parts[3])), "OK");
      }
    }
  }
  kvstore::setLogThreshold(3);
}

TEST(FaultSweepTest, EveryFailedFileCallKeepsWhatWasAcknowledged) {
  const MemoryTemporaryFolders memory;
  kvstore::setLogThreshold(4);
  const char* flag = std::getenv("QUORVI_LONG_SWEEP");
  const bool whole = flag != nullptr && std::string(flag) == "1";
  std::vector<std::string> faults;
  std::uint64_t runs = 0;
  for (const StoreKind& kind : kKinds) {
    for (const Workload& workload : workloads()) {
      if (workload.plainOnly && kind.encrypted) continue;
      const Figures figures = sweep(kind, workload, whole, faults);
      runs += figures.runs;
      if (whole) {
        std::printf("sweep %-13s %-18s %5llu runs, %llu faults\n", kind.name, workload.name,
                    static_cast<unsigned long long>(figures.runs), static_cast<unsigned long long>(figures.failures));
      }
    }
  }
  if (whole) std::printf("sweep total: %llu runs\n", static_cast<unsigned long long>(runs));
  for (const std::string& fault : faults) ADD_FAILURE() << fault;
  kvstore::setLogThreshold(3);
}

}  // namespace
}  // namespace quorvi::reliability
