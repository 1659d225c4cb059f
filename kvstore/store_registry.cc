/*
 * Holds the registry's shared state behind one mutex: whether it is initialised, the documents
 * directory, the default and group roots, the Env, and the map of open stores. open() initialises
 * lazily when needed and resolves the store's root from the options, the mode and the group root.
 * It then derives the instance key through store_naming, returns an existing instance for that
 * key, or builds a StoreInstance and records it. Directory failures are only logged, never
 * returned.
 */
#include "kvstore/store_registry.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "kvstore/kv_log.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"
#include "kvstore/store_naming.h"
#include "quorvi/version.h"

namespace quorvi::kvstore {
namespace {

using Lock = MutexLock;

constexpr const char* kVersion = QUORVI_VERSION;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

// An unset or empty XDG_DATA_HOME falls through to HOME, and a missing HOME falls back to the
// current directory ".".
std::string defaultDocumentsDirectory() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0') {
    return std::string(xdg) + "/quorvi/Documents";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/quorvi/Documents";
}

bool createDirectories(const std::string& path, std::string& error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  return true;
}

}  // namespace

StoreRegistry::StoreRegistry() : documentsDirectory_(defaultDocumentsDirectory()) {}

StoreRegistry::~StoreRegistry() = default;

StoreRegistry& StoreRegistry::process() {
  // The registry is allocated and never deleted, so its destructor never runs at process exit.
  static StoreRegistry* registry = new StoreRegistry();  // lives until the process ends
  return *registry;
}

void StoreRegistry::setDocumentsDirectory(std::string directory) {
  Lock lock(mutex_);
  documentsDirectory_ = std::move(directory);
}

std::string StoreRegistry::initialize(std::optional<std::string> rootDirectory, int logThreshold) {
  Lock lock(mutex_);
  return initializeLocked(std::move(rootDirectory), logThreshold);
}

std::string StoreRegistry::initializeLocked(std::optional<std::string> rootDirectory, int logThreshold) {
  // A repeated call returns the root chosen the first time. The new root and log threshold are not
  // applied.
  if (initialized_) {
    KV_LOG_WARNING("StoreRegistry::initialize() was already called, this request is ignored");
    return defaultRoot_;
  }
  stores_.clear();
  // An absent root joins the documents directory with kStoreWord. For example,
  // "/h/.local/share/quorvi/Documents" becomes "/h/.local/share/quorvi/Documents/kv".
  defaultRoot_ = rootDirectory ? *rootDirectory : documentsDirectory_ + "/" + kStoreWord;
  setLogThreshold(logThreshold);
  KV_LOG_INFO("version %s, page size %d, arch %s", kVersion, static_cast<int>(pageSize()), kArch);
  std::string error;
  // The registry is marked initialised even when the root cannot be created.
  if (!createDirectories(defaultRoot_, error)) {
    KV_LOG_WARNING("fail to create dir [%s], %s", defaultRoot_.c_str(), error.c_str());
  }
  KV_LOG_INFO("root dir: %s", defaultRoot_.c_str());
  initialized_ = true;
  return defaultRoot_;
}

std::string StoreRegistry::initializeWithGroup(const std::string& groupContainer, int logThreshold) {
  Lock lock(mutex_);
  std::string root = initializeLocked(std::nullopt, logThreshold);
  // The group root is set even when initializeLocked ignored the call as a repeat.
  groupRoot_ = groupContainer + "/" + kStoreWord;
  KV_LOG_INFO("groupDir: %s", groupRoot_->c_str());
  return root;
}

bool StoreRegistry::initialized() const {
  Lock lock(mutex_);
  return initialized_;
}

std::string StoreRegistry::defaultRoot() const {
  Lock lock(mutex_);
  return defaultRoot_;
}

std::optional<std::string> StoreRegistry::groupRoot() const {
  Lock lock(mutex_);
  return groupRoot_;
}

std::shared_ptr<StoreInstance> StoreRegistry::open(const OpenOptions& options) {
  // An empty identifier returns before the mutex is taken and before any initialisation.
  if (options.identifier.empty()) return nullptr;
  Lock lock(mutex_);
  if (!initialized_) initializeLocked(std::nullopt, logThreshold());
  std::optional<std::string> root = options.rootDirectory;
  // With mode bit 2u set and no root given, the group root is used. If no group root was set, the
  // error is logged and the store opens under the default root.
  if ((static_cast<unsigned>(options.mode) & 2u) != 0 && !root) {
    if (groupRoot_) {
      root = groupRoot_;
    } else {
      KV_LOG_ERROR("getting a multi-process store [%s] without setting groupDir makes no sense",
                   options.identifier.c_str());
    }
  }
  // The key uses the resolved root, so a store under the group root gets a digest key.
  const std::string key = instanceKey(options.identifier, root, defaultRoot_);
  // An open key returns the existing instance, and these options are ignored.
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;

  std::string error;
  if (root) {
    const std::string special = *root + "/" + format::kSpecialCharacterDir;
    std::error_code ec;
    // An explicit root has its special-character folder checked on every open.
    if (!std::filesystem::is_directory(special, ec) && !createDirectories(special, error)) {
      KV_LOG_ERROR("fail to create dir [%s], %s", special.c_str(), error.c_str());
    }
    KV_LOG_INFO("prepare to load %s (id %s) from rootPath %s", options.identifier.c_str(), key.c_str(),
                root->c_str());
  } else if (hasSpecialCharacter(options.identifier) && !defaultSpecialDirReady_) {
    const std::string special = defaultRoot_ + "/" + format::kSpecialCharacterDir;
    if (!createDirectories(special, error)) {
      KV_LOG_ERROR("fail to create dir [%s], %s", special.c_str(), error.c_str());
    }
    defaultSpecialDirReady_ = true;
  }
  StoreConfig config;
  config.identifier = options.identifier;
  config.dataPath = dataPathOf(root ? *root : defaultRoot_, options.identifier);
  config.mode = options.mode;
  config.expectedCapacity = options.expectedCapacity;
  config.encryptionKey = options.encryptionKey;
  config.env = options.env != nullptr ? options.env : env_;
  auto instance = std::make_shared<StoreInstance>(std::move(config));
  stores_.emplace(key, instance);
  return instance;
}

void StoreRegistry::setEnv(Env* env) {
  Lock lock(mutex_);
  // A null Env resets the registry to the POSIX one.
  env_ = env != nullptr ? env : Env::posix();
}

std::shared_ptr<StoreInstance> StoreRegistry::defaultStore() {
  OpenOptions options;
  // Goes through open(), so it initialises the registry with defaults if needed.
  options.identifier = kDefaultStoreId;
  return open(options);
}

}  // namespace quorvi::kvstore
