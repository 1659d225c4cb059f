#pragma once
// The bundle string storage: text values under text keys, kept in one directory
// as a JSON manifest (short values inline, long ones marked null) plus one value
// file per long value. docs/stringstore-format.md describes the files.
//
// StringStorage offers the six operations of the storage module as plain calls.
// Each takes its arguments as the JSON values the bundle passed (an invalid key
// need not be a text) and returns the array the module hands to the callback:
//
//   multiGet(keys)      [errors, rows]   rows: [key, value or null] per key, in order
//   multiSet(pairs)     [errors]
//   multiMerge(pairs)   [errors]
//   multiRemove(keys)   [errors]
//   clear()             [error object or null]
//   getAllKeys()        [null, keys]
//
// where errors is an array of error objects (error_object.h) or null when there
// are none. multiGetValues is multiGet for callers that hold the keys as texts:
// the same lookups, answered with the values themselves instead of JSON rows.
//
// Every operation but clear first runs the setup step, which creates the
// directory and loads the manifest; when it fails the answer is
// [[error], null] (multiGet), [[error]] (multiSet, multiMerge, multiRemove) or
// [error, null] (getAllKeys: the error object itself, not in an array).
//
// Effects on disk within one operation: the manifest is written at most once,
// at the end, and only when the operation changed it; that write decides the
// operation. Before it, only files the manifest on disk does not refer to are
// written (the value files of keys that become long); a value file the manifest
// on disk refers to is overwritten only after it, and a value file that stops
// being referenced is removed only after it. So an operation whose manifest
// write fails changes nothing, on disk or in memory: the in-memory manifest is
// put back as it was, the value files it wrote are removed again and the value
// cache is left as it was. A value write that fails leaves its key as it was and
// is reported with the key; the other entries go on. Removals and flushes that
// fail after the change has happened are logged with the file and the reason.
//
// clear renames the directory aside in one step and then deletes the moved
// folder: a failed rename changes nothing and is reported; once the rename has
// happened the storage is empty, and a moved folder that cannot be deleted is
// logged and deleted when the next setup step makes the directory. A storage
// made by forApplication also makes an empty directory in place of the moved
// one, which keeps the migration from copying data of an earlier layout in
// again at the next start.
//
// Data of earlier layouts (migration.h): a storage made by forApplication whose
// migration could not move that data into the storage directory serves no
// operation (clear included) until a later attempt succeeds; each operation
// tries again first, and while it fails answers with the setup-failure form and
// "Failed to migrate storage directory." followed by the reason. The storage
// directory is not created meanwhile, so nothing can stand in the data's way.
//
// Thread-safety: a StringStorage is single-threaded; its caller runs every
// operation of every instance of one directory on one serial queue. The shared
// value cache is thread-safe and may be emptied from any thread.

#include <rapidjson/document.h>

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stringstore/error_object.h"
#include "stringstore/file_layer.h"
#include "stringstore/manifest.h"
#include "stringstore/storage_locations.h"
#include "stringstore/value_cache.h"

namespace quorvi::stringstore {

// State that outlives storage instances: the value cache and the flag that the
// storage directory has been created. The application uses one per process.
struct SharedState {
  ValueCache cache;
  std::atomic<bool> directoryCreated{false};

  // The process's shared state, created on first use.
  [[nodiscard]] static std::shared_ptr<SharedState> forProcess();
};

// Empties the process's value cache; the host calls it when the system signals
// memory pressure.
void handleMemoryPressure();

// What the setup step does about the directory's backup exclusion.
enum class BackupExclusion { kExclude, kInclude, kLeaveAlone };

struct StorageOptions {
  // The storage directory.
  std::filesystem::path directory;
  BackupExclusion backupExclusion = BackupExclusion::kExclude;
  // The file layer; a PosixFileLayer when null.
  std::shared_ptr<FileLayer> files;
  // The shared state; the process's when null.
  std::shared_ptr<SharedState> shared;
};

// The outcome of the reading rule for one storage file.
struct StorageFileRead {
  std::optional<std::string> text;   // the content, when the file exists and is UTF-8 text
  std::optional<ErrorObject> error;  // why it could not be read
};

// Reads a storage file: nothing (and no error) when nothing exists at `path`;
// "Failed to read storage file." + the failure when it cannot be read or is not
// text; "Incorrect encoding of storage file: " + the encoding's number when it
// is text in another encoding than UTF-8 (a UTF-16 or UTF-32 byte-order mark).
// A UTF-8 byte-order mark is dropped. Errors carry `reportedKey` as "key".
[[nodiscard]] StorageFileRead readStorageFile(FileLayer& files, const std::filesystem::path& path,
                                              std::string_view reportedKey);

// The answer of StringStorage::multiGetValues.
struct MultiGetValues {
  // The setup step's error; when set, nothing was looked up and the other
  // members are empty.
  std::optional<ErrorObject> setupError;
  // The errors of the lookups (a value file that cannot be read), in key order.
  std::vector<ErrorObject> errors;
  // One element per requested key, in request order: the value, or nothing when
  // the key is not stored or its value file could not be read. A single key,
  // the most frequent request, needs no allocation beyond its value.
  absl::InlinedVector<std::optional<std::string>, 1> values;
};

class StringStorage {
 public:
  explicit StringStorage(StorageOptions options);

  // The storage of the application laid out by `locations`: migrates data of
  // earlier layouts into the storage directory first (failures are logged; see
  // the top of this file for a migration that cannot finish), then opens it
  // with the backup exclusion that `locations` asks for.
  [[nodiscard]] static StringStorage forApplication(const StorageLocations& locations,
                                                    std::shared_ptr<FileLayer> files = nullptr,
                                                    std::shared_ptr<SharedState> shared = nullptr);

  StringStorage(StringStorage&&) noexcept = default;
  StringStorage& operator=(StringStorage&&) noexcept = default;
  StringStorage(const StringStorage&) = delete;
  StringStorage& operator=(const StringStorage&) = delete;

  // The six operations; see the top of this file. `keys` and `pairs` must be
  // arrays (std::invalid_argument otherwise).
  [[nodiscard]] rapidjson::Document multiGet(const rapidjson::Value& keys);
  [[nodiscard]] rapidjson::Document multiSet(const rapidjson::Value& pairs);
  [[nodiscard]] rapidjson::Document multiMerge(const rapidjson::Value& pairs);
  [[nodiscard]] rapidjson::Document multiRemove(const rapidjson::Value& keys);
  [[nodiscard]] rapidjson::Document clear();
  [[nodiscard]] rapidjson::Document getAllKeys();

  // multiGet of text keys without JSON in between: the setup step, then the
  // lookup of each key in order, each value copied out once. The storage module
  // answers the bundle's multiGet through it; a key that is not a text (which
  // multiGet answers with null) is the caller's to answer.
  [[nodiscard]] MultiGetValues multiGetValues(std::span<const std::string_view> keys);

  // Forgets the in-memory manifest; the next operation loads it again. The
  // value cache and the directory-created flag are kept.
  void invalidate();

  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  [[nodiscard]] bool manifestLoaded() const { return manifestLoaded_; }
  // True while data of an earlier layout waits to be moved into place.
  [[nodiscard]] bool migrationPending() const { return pendingMigration_.has_value(); }

 private:
  using Errors = std::vector<ErrorObject>;

  // What one changing operation has done so far, until its manifest write
  // decides whether it stays.
  struct CallChanges {
    // The member each changed key had before the operation (nothing: absent).
    absl::flat_hash_map<std::string, std::optional<Manifest::Member>> before;
    // The long value each key now has in this operation.
    absl::flat_hash_map<std::string, std::string> values;
    // Keys whose value file this operation wrote already (files the manifest
    // on disk does not refer to).
    absl::flat_hash_set<std::string> staged;
    // Keys whose value file the manifest on disk refers to and which get a new
    // long value: written once the manifest is in place, in entry order.
    std::vector<std::string> deferred;
    // The deferred keys still to be written, each with the number of errors
    // collected before its last entry: where its write error belongs in the answer.
    absl::flat_hash_map<std::string, std::size_t> deferredSet;
  };

  [[nodiscard]] std::optional<ErrorObject> setup();
  [[nodiscard]] std::optional<ErrorObject> finishMigration();
  void applyBackupExclusion();
  [[nodiscard]] std::optional<std::string> lookup(std::string_view key, Errors& errors,
                                                  const CallChanges* changes = nullptr);
  // The lookup of a key whose member says its value is in its value file.
  [[nodiscard]] std::optional<std::string> lookupValueFile(std::string_view key, Errors& errors);
  [[nodiscard]] bool acceptEntry(const rapidjson::Value& entry, Errors& errors);
  void writeEntry(std::string_view key, std::string_view value, CallChanges& changes, bool& changed,
                  Errors& errors);
  void removeMember(std::string_view key, CallChanges& changes);
  // Changes the in-memory member of `key`, remembering the first one it replaces.
  void changeMember(std::string_view key, std::optional<Manifest::Member> member, CallChanges& changes);
  // True when the manifest on disk says the value of `key` is in its value file.
  [[nodiscard]] bool fileHeldOnDisk(std::string_view key, const CallChanges& changes) const;
  // Ends a changing operation: writes the manifest when `changed` and then
  // finishes the file work, or puts everything back when the write fails.
  void finish(CallChanges& changes, bool changed, Errors& errors);
  // Removes the value file of `key`; a failure other than a missing file is logged.
  void removeValueFile(std::string_view key, std::string_view why);
  [[nodiscard]] std::filesystem::path valuePath(std::string_view key) const;

  std::filesystem::path directory_;
  BackupExclusion backupExclusion_;
  std::shared_ptr<FileLayer> files_;
  std::shared_ptr<SharedState> shared_;
  Manifest manifest_;
  bool manifestLoaded_ = false;
  // Keys the manifest on disk marks as file-held whose value file has vanished;
  // the in-memory manifest no longer has them. Emptied by the next manifest write.
  absl::flat_hash_set<std::string> vanishedFileKeys_;
  // Set by forApplication while data of an earlier layout has not been moved
  // into the storage directory: where to migrate from, and why it failed.
  std::optional<StorageLocations> pendingMigration_;
  std::string migrationFailure_;
  // Set by forApplication: clear makes an empty storage directory at once.
  bool remakeAfterClear_ = false;
};

}  // namespace quorvi::stringstore
