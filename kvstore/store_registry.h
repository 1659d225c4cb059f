#pragma once
// StoreRegistry: the store subsystem's process-wide state (default root, group
// root, the map of open stores) and the way stores are opened.
//
// The host uses the one process-wide registry (StoreRegistry::process()). Tests
// and tools may build registries of their own: each behaves like a separate
// process's subsystem (its own initialisation, its own StoreInstance objects
// with their own mappings and locks).
//
// Initialisation runs once per registry: a second call is reported and ignored.
// Opening an identifier that is already open returns the same instance; the key,
// mode and capacity of the later call are then ignored.
//
// Thread-safety: every member may be called from any thread; the map is guarded
// by the registry mutex (mutex.h), taken before any store mutex.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "kvstore/mutex.h"
#include "kvstore/store_instance.h"

namespace quorvi::kvstore {

// The lower-case store word and the default store's identifier.
inline constexpr const char* kStoreWord = "kv";
inline constexpr const char* kDefaultStoreId = "kv.default";

struct OpenOptions {
  std::string identifier;                    // empty: opening fails
  std::optional<std::string> encryptionKey;  // raw key bytes (first 16 used)
  std::optional<std::string> rootDirectory;  // absent: default root (group root in multi-process mode)
  StoreMode mode = StoreMode::kSingleProcess;
  std::size_t expectedCapacity = 0;
  Env* env = nullptr;                        // absent: the registry's (setEnv); outlives the store
};

class StoreRegistry {
 public:
  StoreRegistry();
  ~StoreRegistry();
  StoreRegistry(const StoreRegistry&) = delete;
  StoreRegistry& operator=(const StoreRegistry&) = delete;

  // The registry of this process.
  static StoreRegistry& process();

  // Where the documents directory lies (desktop stand-in for the platform's);
  // call before initialize(). Default: $XDG_DATA_HOME/quorvi/Documents, else
  // $HOME/.local/share/quorvi/Documents.
  void setDocumentsDirectory(std::string directory) ABSL_LOCKS_EXCLUDED(mutex_);

  // Plain initialisation: the default root is `rootDirectory` as given, or the
  // documents directory + "/kv". Sets the log threshold and creates the default
  // root (a failure is only reported). Returns the default root. A second call
  // is reported at warning level and changes nothing.
  std::string initialize(std::optional<std::string> rootDirectory, int logThreshold) ABSL_LOCKS_EXCLUDED(mutex_);

  // Group form: plain initialisation without a root, then the group root is
  // `groupContainer` + "/kv" (created when its first store opens).
  std::string initializeWithGroup(const std::string& groupContainer, int logThreshold) ABSL_LOCKS_EXCLUDED(mutex_);

  [[nodiscard]] bool initialized() const ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::string defaultRoot() const ABSL_LOCKS_EXCLUDED(mutex_);
  [[nodiscard]] std::optional<std::string> groupRoot() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Opens (or returns the already open) store; nullptr only for an empty
  // identifier. Initialises with defaults first when nobody has. File failures
  // are logged and give a store whose writes fail.
  std::shared_ptr<StoreInstance> open(const OpenOptions& options) ABSL_LOCKS_EXCLUDED(mutex_);

  // The default store "kv.default" in the default root.
  std::shared_ptr<StoreInstance> defaultStore() ABSL_LOCKS_EXCLUDED(mutex_);

  // The file system stores opened from now on use when their options name
  // none (env/env.h); PosixEnv unless set. A ReadOnlyEnv serves stores
  // without ever writing their files; a FaultEnv fails chosen calls. `env`
  // must outlive every store opened with it.
  void setEnv(Env* env) ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  std::string initializeLocked(std::optional<std::string> rootDirectory, int logThreshold)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable Mutex mutex_;
  bool initialized_ ABSL_GUARDED_BY(mutex_) = false;
  std::string documentsDirectory_ ABSL_GUARDED_BY(mutex_);
  std::string defaultRoot_ ABSL_GUARDED_BY(mutex_);
  std::optional<std::string> groupRoot_ ABSL_GUARDED_BY(mutex_);
  bool defaultSpecialDirReady_ ABSL_GUARDED_BY(mutex_) = false;
  Env* env_ ABSL_GUARDED_BY(mutex_) = Env::posix();
  absl::flat_hash_map<std::string, std::shared_ptr<StoreInstance>> stores_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace quorvi::kvstore
