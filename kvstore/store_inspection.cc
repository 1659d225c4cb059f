#include "kvstore/store_inspection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>

#include "kvstore/env/read_only_env.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/record_codec.h"
#include "kvstore/store_instance.h"
#include "kvstore/store_naming.h"
#include "kvstore/write_back_copy.h"

namespace quorvi::kvstore {
namespace {

std::string failureText(const char* what, const std::string& path, const Status& status) {
  return std::string(what) + " " + path + ": " + std::strerror(status.errorNumber());
}

// A descriptor of the read-only environment that closes itself. Its close
// drops the result: the environment opens every file read-only, so a failed
// close cannot lose a write, and the descriptor is released either way.
class OpenedFile {
 public:
  OpenedFile(Env& env, std::string path) : env_(env), path_(std::move(path)) { status_ = env_.open(path_, false, &fd_); }
  ~OpenedFile() {
    if (status_.ok()) (void)env_.close(fd_, path_);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  [[nodiscard]] const Status& status() const { return status_; }
  [[nodiscard]] int fd() const { return fd_; }

  // Reads the file through to its end, keeping the first `keep` bytes in
  // `head`: a file that is there but cannot be read whole fails here rather
  // than as a fault while the store's load maps it.
  Status readThrough(std::size_t keep, std::vector<std::uint8_t>& head, std::size_t& length) {
    std::vector<std::uint8_t> buffer(1 << 16);
    length = 0;
    for (;;) {
      std::size_t n = 0;
      Status read = env_.readAt(fd_, path_, length, buffer.data(), buffer.size(), &n);
      if (!read.ok()) return read;
      if (n == 0) return Status::OK();
      if (head.size() < keep) {
        head.insert(head.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(n, keep - head.size())));
      }
      length += n;
    }
  }

 private:
  Env& env_;
  const std::string path_;
  int fd_ = -1;
  Status status_;
};

bool byKey(const InspectedEntry& a, const InspectedEntry& b) { return a.key < b.key; }

}  // namespace

const char* describe(LoadOutcome outcome) {
  switch (outcome) {
    case LoadOutcome::kEmpty: return "empty store, loadable as is";
    case LoadOutcome::kVerified: return "loadable as is";
    case LoadOutcome::kRecoveredByDataFileSize: return "recoverable through the data file's actual size";
    case LoadOutcome::kRecoveredByLastConfirmed: return "recoverable through the last confirmed size and digest";
    case LoadOutcome::kDiscarded: return "to be discarded (nothing verifies)";
    case LoadOutcome::kKeptByStrategy: return "kept as far as it decodes (error strategy)";
  }
  return "unknown";
}

std::string storeDataPath(const std::string& root, std::string_view identifier) {
  return dataPathOf(root, identifier);
}

namespace {

using Visit = std::function<void(const StoreInspection&, const ValueReader&)>;

// inspectStore, and visitStore when `visit` is given.
std::optional<StoreInspection> inspectWith(const std::string& dataPath, const InspectOptions& options,
                                           std::string* error, const Visit* visit) {
  StoreInspection result;
  result.dataPath = dataPath;
  result.metaPath = metaPathOf(dataPath);
  const std::string copyPath = writeBackPathOf(dataPath);

  // 1. The files as they are, read under a shared lock on the meta file when
  // other processes may be writing, held until the inspection ends, so that
  // no writer is seen half-way. The store's own load then runs over them
  // through the read-only environment: whatever it writes (a repair, a
  // commit) stays in private memory.
  ReadOnlyEnv env;
  OpenedFile data(env, dataPath);
  if (!data.status().ok()) {
    if (error) *error = failureText("cannot open", dataPath, data.status());
    return std::nullopt;
  }
  OpenedFile metaFile(env, result.metaPath);
  result.metaFileExists = metaFile.status().ok();
  bool locked = false;
  if (options.multiProcess && result.metaFileExists) {
    locked = env.lock(metaFile.fd(), result.metaPath, LockRequest::kShared).ok();
  }
  struct Unlock {
    Env& env;
    const OpenedFile& file;
    const std::string& path;
    bool locked;
    ~Unlock() {
      if (locked) (void)env.lock(file.fd(), path, LockRequest::kUnlock);
    }
  } unlock{env, metaFile, result.metaPath, locked};
  std::vector<std::uint8_t> dataHead;
  std::vector<std::uint8_t> metaHead;
  std::vector<std::uint8_t> ignored;
  std::size_t metaLength = 0;
  std::size_t copyLength = 0;
  Status read = data.readThrough(format::kHeaderSize, dataHead, result.dataFileSize);
  const std::string* unreadable = read.ok() ? nullptr : &dataPath;
  if (unreadable == nullptr && result.metaFileExists) {
    read = metaFile.readThrough(format::kMetaRecordSize, metaHead, metaLength);
    if (!read.ok()) unreadable = &result.metaPath;
  }
  if (unreadable == nullptr) {
    OpenedFile sideCopy(env, copyPath);
    if (sideCopy.status().ok()) {
      read = sideCopy.readThrough(0, ignored, copyLength);
      if (!read.ok()) unreadable = &copyPath;
    }
  }
  if (unreadable != nullptr) {
    if (error) *error = failureText("cannot read", *unreadable, read);
    return std::nullopt;
  }
  if (dataHead.size() >= format::kHeaderSize) result.headerActualSize = loadU32(dataHead.data());
  metaHead.resize(std::max(metaHead.size(), format::kMetaRecordSize), 0);
  result.meta = decodeMetaRecord(std::span<const std::uint8_t>(metaHead).first<format::kMetaRecordSize>());

  // 2. The store's own load of the copy, and what it kept.
  StoreConfig config;
  config.identifier = dataPath;
  config.dataPath = dataPath;
  config.mode = StoreMode::kSingleProcess;
  config.env = &env;
  if (options.encryptionKey && !options.encryptionKey->empty()) config.encryptionKey = options.encryptionKey;
  StoreInstance store(std::move(config));
  // Ends the inspection before the store releases its files (members are
  // destroyed in reverse order): nothing reads them afterwards.
  const LoadReport report = store.loadReport();
  result.outcome = report.outcome;
  result.loadedSize = report.loadedSize;
  result.checkedDigest = report.checkedDigest;
  result.writeBackCompleted = report.writeBackCompleted;
  result.deciphered = report.enciphered;
  result.encrypted = report.enciphered;
  result.decodeFailed = report.decodeFailed;
  result.decodeError = report.decodeError;
  // A content that verified but does not decode under the given key, or
  // (without a key) as plain records, most likely needs another key.
  result.wrongKey = report.decodeFailed;
  const MetaRecord loaded = store.metaRecord();
  result.expiryOn =
      loaded.version >= format::kMetaVersionFlags && (loaded.flags & format::kFlagExpiryEnabled) != 0;

  std::uint64_t live = 0;
  // A store without expiry can be listed by its keys alone: each key of the
  // index is live and reads as stored, so its value is read when asked. A
  // visit reads the values as the caller goes; an inspection without values
  // reads each one once to count its record's bytes (the record's length
  // varints, key and stored value) and lets it go.
  const bool keysOnly = (visit != nullptr || !options.withValues) && !result.expiryOn;
  if (keysOnly) {
    std::vector<std::string> keys = store.allKeys();
    result.recordsLoaded = keys.size();
    result.entries.reserve(keys.size());
    for (std::string& key : keys) {
      if (visit == nullptr) {
        if (const auto value = store.getRaw(key)) live += recordLength(key.size(), value->size());
      }
      result.entries.push_back(InspectedEntry{std::move(key), {}, 0});
    }
  } else {
    for (StoreInstance::ListedValue& value : store.listValues()) {
      ++result.recordsLoaded;
      if (value.missing) continue;  // a read finds nothing: its bytes are dead
      InspectedEntry entry{std::move(value.key), std::move(value.value), value.expiresAt};
      if (!options.withValues) entry.value = {};
      if (value.expired) {
        result.expiredEntries.push_back(std::move(entry));
        continue;
      }
      live += value.recordLength;
      result.entries.push_back(std::move(entry));
    }
  }
  std::sort(result.entries.begin(), result.entries.end(), byKey);
  std::sort(result.expiredEntries.begin(), result.expiredEntries.end(), byKey);

  const StoreInstance::WrittenRecords written = store.countWrittenRecords();
  result.recordsInFile = written.records;
  const std::uint64_t content = report.loadedSize;
  const std::uint64_t holder = content > 0 ? std::min<std::uint64_t>(written.holderLength, content) : 0;
  result.liveBytes = live;
  result.deadBytes = content > holder + live ? content - holder - live : 0;
  const std::uint64_t area = store.fileSize() > format::kHeaderSize ? store.fileSize() - format::kHeaderSize : 0;
  result.freeBytes = area > content ? area - content : 0;
  if (visit == nullptr) return result;

  // 3. The visit, with the store open. A store with expiry on was listed
  // with its values: they move out of the entries, and the reader serves them.
  result.liveBytes = result.deadBytes = result.freeBytes = 0;
  std::vector<std::vector<std::uint8_t>> listed;
  if (!keysOnly) {
    listed.reserve(result.entries.size());
    for (InspectedEntry& entry : result.entries) listed.push_back(std::exchange(entry.value, {}));
    for (InspectedEntry& entry : result.expiredEntries) entry.value = {};
  }
  const ValueReader valueOf = [&](const std::string& key) -> std::optional<std::vector<std::uint8_t>> {
    const auto at = std::lower_bound(result.entries.begin(), result.entries.end(), key,
                                     [](const InspectedEntry& entry, const std::string& k) { return entry.key < k; });
    if (at == result.entries.end() || at->key != key) return std::nullopt;
    if (!keysOnly) return listed[static_cast<std::size_t>(at - result.entries.begin())];
    return store.getRaw(key);
  };
  (*visit)(result, valueOf);
  return result;
}

}  // namespace

std::optional<StoreInspection> inspectStore(const std::string& dataPath, const InspectOptions& options,
                                            std::string* error) {
  return inspectWith(dataPath, options, error, nullptr);
}

std::optional<std::vector<std::uint8_t>> readValueInPlace(const std::string& dataPath,
                                                          const std::optional<std::string>& encryptionKey,
                                                          const std::string& key) {
  ReadOnlyEnv env;
  StoreConfig config;
  config.identifier = dataPath;
  config.dataPath = dataPath;
  config.mode = StoreMode::kSingleProcess;
  config.env = &env;
  if (encryptionKey && !encryptionKey->empty()) config.encryptionKey = encryptionKey;
  StoreInstance store(std::move(config));
  const LoadReport report = store.loadReport();
  const bool asIs = report.outcome == LoadOutcome::kEmpty || report.outcome == LoadOutcome::kVerified;
  if (!asIs || report.decodeFailed || store.writesRefused()) return std::nullopt;
  return store.getRaw(key);
}

bool visitStore(const std::string& dataPath, const InspectOptions& options, const Visit& visit, std::string* error) {
  return inspectWith(dataPath, options, error, &visit).has_value();
}

}  // namespace quorvi::kvstore
