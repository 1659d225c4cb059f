#pragma once
// What the web view knows about one container: the key-value stores and the
// string storage folders under the given roots, each under an id the view
// assigns ("kv1", "kv2", ..., "str1", ...), the latest inspection of each store,
// and the changes seen since the view started.
//
// Requests name stores only by these ids, never by a path, so nothing outside
// the roots can be asked for. Every file is reached through a ContainedRoot
// (contained_files.h): a link that leads out of the container, a FIFO, a
// device or a file larger than its format holds is listed as "not served"
// with the reason and never read. Key-value stores are read through the
// store's own load (kvstore::inspectStore), string storage through the
// storage's own code over a read-only file layer that reads only what the
// contained root serves. Nothing is written.
//
// Changes are found by polling: refresh() compares each store's file
// fingerprint (size, modification time and inode of both files, and a digest of
// the meta file's first bytes, which every write changes) with the previous
// one and inspects again only what changed; it then says what changed in words.
//
// Thread-safety: every public member may be called from any thread. Readers
// take the latest complete picture under a short lock and never wait for a
// refresh: one refresh runs at a time, and a refresh asked for while another
// runs returns at once, so requests are answered from what was read last.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvstore/kvstore_format.h"
#include "kvstore/store_inspection.h"
#include "tools/store/serve/contained_files.h"
#include "tools/store/store_listing.h"

namespace quorvi::tools::serve {

// Where the view looks.
struct ContainerPlaces {
  std::filesystem::path home;                    // empty: no container, only `roots`
  std::vector<std::filesystem::path> extraRoots;  // key-value roots given with --root
};

// The most the view reads of each kind of file: what the formats hold.
inline constexpr std::uint64_t kMaxDataFileBytes = kvstore::format::kHeaderSize + 0xFFFFFFFFull;  // a u32 content length
inline constexpr std::uint64_t kMaxMetaFileBytes = 64 * 1024;   // one 112-byte record, in a page or a few
inline constexpr std::uint64_t kMaxStringFileBytes = 16 * 1024 * 1024;  // a manifest or one value file

// Identity and version of a file pair, for change detection.
struct FileFingerprint {
  bool dataExists = false;
  std::uint64_t dataSize = 0, dataInode = 0;
  std::int64_t dataMtimeNs = 0;
  bool metaExists = false;
  std::uint64_t metaSize = 0, metaInode = 0, metaDigest = 0;
  std::int64_t metaMtimeNs = 0;
  std::uint64_t sideCopyInode = 0, sideCopySize = 0;

  friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

// One key-value store the view lists.
struct StoreState {
  std::string id;
  std::string rootLabel;  // "Documents/kv", "Groups/<group>/kv", or the --root path
  std::filesystem::path root;
  // Where its data file lies: below `base`, at `dataRelative`.
  std::shared_ptr<const ContainedRoot> base;
  std::filesystem::path dataRelative;
  // Identifier, sizes, key count, health and encryption as the view words them.
  ListedStore listed;
  FileFingerprint fingerprint;
  // Why the store's files are not read ("the meta file: not served: a link out
  // of the container"); empty when they are.
  std::string notServed;
  // The latest inspection without a key; nullptr when the files were not read.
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
  std::shared_ptr<const ContainedRoot> base;
  std::filesystem::path relative;  // the folder below `base`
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

// The view's words for a store's encryption and health. Without a key an
// encrypted store is "encrypted, key needed" and its health "key needed" (not
// a fault); with the key it is "opened with the key given".
[[nodiscard]] const char* encryptionWords(EncryptionState state);
[[nodiscard]] const char* healthWords(StoreHealth health, EncryptionState state);

// Fills `store`'s key count, encryption, health and problem from an inspection
// (`keyGiven`: the inspection was made with a key).
void summariseInspection(const kvstore::StoreInspection& inspection, bool keyGiven, ListedStore& store);

// Opens the three files of the store at `dataRelative` below `base` as the
// view serves them, and says why they are not read (empty when they are).
// Every opened file is closed again; the store's own load opens them by path.
[[nodiscard]] std::string checkStoreFiles(const ContainedRoot& base, const std::filesystem::path& dataRelative,
                                          FileFingerprint* fingerprint);

// Called by refresh() before it inspects a store, with the store's identifier.
using InspectHook = std::function<void(const std::string& identifier)>;

class ContainerModel {
 public:
  // `beforeInspect` (may be empty) lets tests see which stores a refresh
  // reads again and hold a refresh half-way.
  explicit ContainerModel(ContainerPlaces places, InspectHook beforeInspect = nullptr);
  ContainerModel(const ContainerModel&) = delete;
  ContainerModel& operator=(const ContainerModel&) = delete;

  // Looks at the files again (at most every `minInterval`; sooner calls, and
  // calls while another refresh runs, return at once) and records what
  // changed. The first call records no changes.
  void refresh(std::chrono::milliseconds minInterval = std::chrono::milliseconds(300));

  // The current state, in listing order.
  [[nodiscard]] std::vector<StoreState> stores() const;
  [[nodiscard]] std::vector<StringStorageState> stringStorages() const;
  // Problems with the places themselves (a root that cannot be read, a root
  // that is a link out of the container), one line each.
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
  struct Picture {
    std::vector<StoreState> stores;
    std::vector<StringStorageState> strings;
    std::vector<std::string> problems;
  };
  struct KvPlace {
    std::shared_ptr<const ContainedRoot> base;
    std::filesystem::path relative;
    std::string label;
  };
  struct StringPlace {
    std::shared_ptr<const ContainedRoot> base;
    std::filesystem::path relative;
    std::string layout;
  };
  void findPlaces(std::vector<KvPlace>& kv, std::vector<StringPlace>& strings, std::vector<std::string>& problems);
  void refreshRoot(const KvPlace& place, const Picture& before, Picture& next);
  void refreshStringStorage(const StringPlace& place, const Picture& before, Picture& next);
  void record(const std::string& target, std::string text);
  [[nodiscard]] std::shared_ptr<const Picture> picture() const;

  const ContainerPlaces places_;
  const InspectHook beforeInspect_;
  std::mutex refreshMutex_;  // one refresh at a time; held only by refresh()
  // Below: guarded by mutex_, held only to copy or swap.
  mutable std::mutex mutex_;
  std::shared_ptr<const Picture> picture_ = std::make_shared<Picture>();
  bool scanned_ = false;
  std::chrono::steady_clock::time_point lastScan_{};
  std::deque<ChangeEvent> changes_;
  std::uint64_t latestChange_ = 0;
  // Used by refresh() alone.
  std::map<std::string, std::string> idsByPath_;  // data path or folder → id
  std::uint32_t nextStoreId_ = 1;
  std::uint32_t nextStringsId_ = 1;
  std::vector<ChangeEvent> pendingChanges_;
};

// Every key of a string storage folder, and the values of the keys `wanted`
// says yes to, read through the storage's own code without changing anything
// and through `base` alone.
struct StringEntry {
  std::string key;
  std::string value;       // empty unless wanted and read
  bool valueRead = false;
  std::string notServed;   // why a wanted value was not read
  bool inManifest = true;  // false: the value lives in its own value file
};
struct StringStorageRead {
  std::vector<StringEntry> entries;  // sorted by key
  std::string error;                 // why the folder could not be read (entries then empty)
};
[[nodiscard]] StringStorageRead readStringStorage(const ContainedRoot& base, const std::filesystem::path& relative,
                                                  const std::function<bool(const std::string& key)>& wanted);

}  // namespace quorvi::tools::serve
