#pragma once
// A store under a temporary root, opened through a registry of its own (which
// behaves like a separate process's subsystem), with the log captured.

#include <memory>
#include <optional>
#include <string>

#include "kvstore/kv_log.h"
#include "kvstore/store_registry.h"
#include "platform/log/log_sink.h"
#include "tests/kvstore/test_util.h"

namespace quorvi::kvstore::testing {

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
