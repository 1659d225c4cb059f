#pragma once
// A store under a temporary root, opened through a registry of its own (which
// behaves like a separate process's subsystem), with the log captured.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kvstore/kv_log.h"
#include "kvstore/store_registry.h"
#include "util/log/log_sink.h"
#include "tests/kvstore/test_util.h"

namespace quorvi::kvstore::testing {

// Every key of `store` with its value read as text ("(undecodable)" where it
// does not read as text), for comparing a store's whole content.
using Values = std::map<std::string, std::string>;
inline Values readValues(StoreInstance& store) {
  Values values;
  for (const std::string& key : store.allKeys()) values[key] = store.getString(key).value_or("(undecodable)");
  return values;
}

struct OpenedStore {
  std::unique_ptr<StoreRegistry> registry;
  std::shared_ptr<StoreInstance> store;
  StoreInstance* operator->() const { return store.get(); }
};

inline OpenedStore openStore(const std::string& root, const std::string& id,
                             StoreMode mode = StoreMode::kSingleProcess, std::size_t capacity = 0,
                             std::optional<std::string> encryptionKey = std::nullopt) {
  OpenedStore opened;
  opened.registry = std::make_unique<StoreRegistry>();
  opened.registry->initialize(root, 0);
  OpenOptions options;
  options.identifier = id;
  options.rootDirectory = root;
  options.mode = mode;
  options.expectedCapacity = capacity;
  options.encryptionKey = std::move(encryptionKey);
  opened.store = opened.registry->open(options);
  return opened;
}

// Forks one child per prefix ("p" and "q"), lets them start `writer(prefix)`
// at the same moment and waits for both. True when both exited with 0; the
// writer's non-zero result names the step that failed. A child that dies of a
// signal (a fault on a stale mapping, say) fails too.
inline ::testing::AssertionResult runTwoWriters(const std::function<int(const std::string&)>& writer) {
  int ready[2];
  if (::pipe(ready) != 0) return ::testing::AssertionFailure() << "no pipe";
  pid_t children[2];
  const char* prefixes[2] = {"p", "q"};
  for (int i = 0; i < 2; ++i) {
    children[i] = ::fork();
    if (children[i] == 0) {
      char go = 0;
      ::_exit(::read(ready[0], &go, 1) == 1 ? writer(prefixes[i]) : 5);
    }
  }
  const bool started = ::write(ready[1], "gg", 2) == 2;
  ::testing::AssertionResult result = started ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ::waitpid(children[i], &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      result = ::testing::AssertionFailure() << "writer " << prefixes[i] << " ended with status " << status;
    }
  }
  ::close(ready[0]);
  ::close(ready[1]);
  return result;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { setLogThreshold(0); }
  void TearDown() override { setLogThreshold(3); }

  [[nodiscard]] std::string dataPath(const std::string& id = "s") const { return dir_.file(id); }
  [[nodiscard]] std::string metaPath(const std::string& id = "s") const { return dir_.file(id) + ".crc"; }
  OpenedStore open(const std::string& id = "s", StoreMode mode = StoreMode::kSingleProcess,
                   std::size_t capacity = 0) {
    return openStore(dir_.path(), id, mode, capacity);
  }

  TempDir dir_;
  quorvi::log::ScopedCapture capture_;
};

}  // namespace quorvi::kvstore::testing
