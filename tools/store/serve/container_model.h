#pragma once
// What the web view knows about one container: the key-value stores and the
// string storage folders under the given roots, each under an id the view
// assigns ("kv1", "kv2", ..., "str1", ...), the latest inspection of each store,
// and the changes seen since the view started.
//
// Requests name stores only by these ids, never by a path, so nothing outside
// the roots can be asked for. Every read goes through the stores' own code:
// key-value stores through kvstore::inspectStore (copies of the two files in
// memory), string storage through the storage's read-only file layer. Nothing
// is written.
//
// Changes are found by polling: refresh() compares each store's file
// fingerprint (size, modification time and inode of both files, and a digest of
// the meta file's bytes, which every write changes) with the previous one and
// inspects again only what changed; it then says what changed in words (keys
// added, removed or changed; health; sequence).
//
// Thread-safety: every public member may be called from any thread; one mutex
// serialises them (inspection of a large store holds it for its duration).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvstore/kvstore_format.h"
#include "kvstore/store_inspection.h"
#include "tools/store/store_listing.h"

namespace quorvi::tools::serve {

// Where the view looks.
struct ContainerPlaces {
  std::filesystem::path home;                    // empty: no container, only `roots`
  std::vector<std::filesystem::path> extraRoots;  // key-value roots given with --root
};

// Identity and version of a file pair, for change detection.
struct FileFingerprint {
  bool dataExists = false;
  std::uint64_t dataSize = 0, dataInode = 0;
  std::int64_t dataMtimeNs = 0;
  bool metaExists = false;
  std::uint64_t metaSize = 0, metaInode = 0, metaDigest = 0;
  std::int64_t metaMtimeNs = 0;

  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// One key-value store the view lists.
struct StoreState {
  std::string id;
  std::string rootLabel;  // "Documents/kv", "Groups/<group>/kv", or the --root path
  std::filesystem::path root;
  ListedStore listed;
  FileFingerprint fingerprint;
  // The latest inspection without a key; nullopt when the files could not be read.
  std::shared_ptr<const kvstore::StoreInspection> inspection;
  std::string inspectError;
  // Digest of each live key's value, for saying what changed (decodable stores only).
  std::shared_ptr<const std::map<std::string, std::uint64_t>> valueDigests =
      std::make_shared<const std::map<std::string, std::uint64_t>>();
  std::chrono::system_clock::time_point changedAt{};
};

// One string storage folder the view lists.
struct StringStorageState {
  std::string id;
  StringStorageSummary summary;
  std::uint64_t fingerprint = 0;
  std::map<std::string, std::uint64_t> valueDigests;
  std::chrono::system_clock::time_point changedAt{};
};

// A change the view noticed, in words.
struct ChangeEvent {
  std::uint64_t sequence = 0;  // 1, 2, ... in the order noticed
  std::string target;          // the id of the store or folder
  std::string text;            // e.g. "quorvi.example: changed launches"
  std::chrono::system_clock::time_point at{};
};

class ContainerModel {
 public:
  explicit ContainerModel(ContainerPlaces places);
  ContainerModel(const ContainerModel&) = delete;
  ContainerModel& operator=(const ContainerModel&) = delete;

  // Looks at the files again (at most every `minInterval`; sooner calls return at
  // once) and records what changed. The first call records no changes.
  void refresh(std::chrono::milliseconds minInterval = std::chrono::milliseconds(300));

  // Copies of the current state, in listing order.
  [[nodiscard]] std::vector<StoreState> stores() const;
  [[nodiscard]] std::vector<StringStorageState> stringStorages() const;
  // Problems with the places themselves (a root that cannot be read), one line each.
  [[nodiscard]] std::vector<std::string> problems() const;

  // The store with this id, or nullopt.
  [[nodiscard]] std::optional<StoreState> store(const std::string& id) const;
  [[nodiscard]] std::optional<StringStorageState> stringStorage(const std::string& id) const;

  // The changes with a sequence above `after`, oldest first (the latest 200 are kept).
  [[nodiscard]] std::vector<ChangeEvent> changesAfter(std::uint64_t after) const;
  // The sequence of the latest change (0: none yet).
  [[nodiscard]] std::uint64_t latestChange() const;

  [[nodiscard]] const ContainerPlaces& places() const { return places_; }

 private:
  struct Root {
    std::filesystem::path path;
    std::string label;
  };
  [[nodiscard]] std::vector<Root> findRoots(std::vector<StringStorageSummary>& stringStorages);
  void refreshRoot(const Root& root, std::vector<StoreState>& next);
  void refreshStringStorage(StringStorageSummary summary, std::vector<StringStorageState>& next);
  void record(const std::string& target, std::string text);

  const ContainerPlaces places_;
  mutable std::mutex mutex_;
  bool scanned_ = false;
  std::chrono::steady_clock::time_point lastScan_{};
  std::vector<StoreState> stores_;
  std::vector<StringStorageState> strings_;
  std::vector<std::string> problems_;
  std::map<std::string, std::string> idsByPath_;  // data path or folder → id
  std::map<std::string, std::uint64_t> rootDigests_;  // root path → digest of its files at the last listing
  std::uint32_t nextStoreId_ = 1;
  std::uint32_t nextStringsId_ = 1;
  std::deque<ChangeEvent> changes_;
  std::uint64_t latestChange_ = 0;
};

// The fingerprint of the store whose data file is `dataPath` (meta file beside it).
[[nodiscard]] FileFingerprint fingerprintOf(const std::filesystem::path& dataPath);

// Every key and value of a string storage folder, read through the storage's own
// code without changing anything.
struct StringEntry {
  std::string key;
  std::string value;
  bool inManifest = true;  // false: the value lives in its own value file
};
struct StringStorageRead {
  std::vector<StringEntry> entries;  // sorted by key
  std::string error;                 // why the folder could not be read (entries then empty)
};
[[nodiscard]] StringStorageRead readStringStorage(const std::filesystem::path& directory);

}  // namespace quorvi::tools::serve
