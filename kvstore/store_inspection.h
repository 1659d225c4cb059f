#pragma once
// Read-only inspection of a store's files: what the store's own load finds,
// decides and keeps. The store is loaded in place through the read-only
// environment (env/read_only_env.h), so the inspection shows exactly the keys
// an application opening the store would see, while the files (data file,
// meta file and any write-back copy) are never written, created, repaired or
// committed: what the load writes stays in memory private to the inspection.
//
// Thread-safety: free functions over the file system; calls share nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/load_report.h"
#include "kvstore/meta_record.h"

namespace quorvi::kvstore {

struct InspectedEntry {
  std::string key;
  std::vector<std::uint8_t> value;  // the stored value bytes, without an expire stamp
  std::uint32_t expiresAt = 0;      // the expire stamp (seconds since 1970 UTC); 0 = never
};

struct StoreInspection {
  std::string dataPath;
  std::string metaPath;
  bool metaFileExists = false;
  std::size_t dataFileSize = 0;      // on disk
  std::uint32_t headerActualSize = 0;
  MetaRecord meta;                   // as stored, before any load-time reset
  LoadOutcome outcome = LoadOutcome::kEmpty;
  std::uint32_t loadedSize = 0;      // content length the load decoded
  std::uint32_t checkedDigest = 0;   // digest of the content at the recorded length
  bool expiryOn = false;
  // Whether the content was deciphered with the given key before decoding.
  bool deciphered = false;
  // The content verified but its records did not decode (damage inside a
  // verified range, an encrypted store read without its key, or a wrong key).
  bool decodeFailed = false;
  std::string decodeError;
  // The keys the store shows: live, not expired, sorted by key.
  std::vector<InspectedEntry> entries;

  // The content was treated as enciphered (a key was given and used).
  bool encrypted = false;
  // A key was given and the content does not decode under it, or the content
  // does not decode as plain records and no key was given (it most likely
  // needs one; damage inside a verified range looks the same).
  bool wrongKey = false;
  // The load finished an interrupted write-back from the write-back copy.
  bool writeBackCompleted = false;
  // Records the written region (the content up to the longest length the
  // header or meta file records that fits the file) holds as far as they
  // decode, deletion and replaced records included.
  std::size_t recordsInFile = 0;
  // Records the load kept: the live keys, expired ones included.
  std::size_t recordsLoaded = 0;
  // Data file bytes: records the store still reads (live, not expired);
  // records and bytes a full write-back would drop (replaced, deleted and
  // expired records, content past what the load kept); unused space after the
  // content. The 4-byte header and the size holder count in none of them.
  std::uint64_t liveBytes = 0;
  std::uint64_t deadBytes = 0;
  std::uint64_t freeBytes = 0;
  // Keys whose expire stamp is past: the store hides them (and deletes them
  // when read); listed apart so that a viewer can show them as expired.
  std::vector<InspectedEntry> expiredEntries;  // sorted by key

  [[nodiscard]] bool verifiesAsIs() const {
    return outcome == LoadOutcome::kEmpty || outcome == LoadOutcome::kVerified;
  }
  // The share of the record bytes a trim would reclaim: dead / (live + dead),
  // 0 for an empty store.
  [[nodiscard]] double reclaimableShare() const {
    const std::uint64_t total = liveBytes + deadBytes;
    return total == 0 ? 0.0 : static_cast<double>(deadBytes) / static_cast<double>(total);
  }
};

struct InspectOptions {
  // Hold a shared lock on the meta file while reading, as a multi-process
  // reader does, so that a writer in another process is not seen half-way.
  bool multiProcess = false;
  // The key of an encrypted store (raw bytes); without one the content is
  // decoded as plain records.
  std::optional<std::string> encryptionKey;
  // Keep each key's value in `entries` and `expiredEntries`. Without values
  // the entries hold keys and expire stamps only, and every other field is as
  // with them: the byte counts are made one value at a time. A store with key
  // expiry on is listed with its values (each expire stamp is kept with its
  // value) and they are dropped once counted.
  bool withValues = true;
};

// The data file path of `identifier` under `root`.
[[nodiscard]] std::string storeDataPath(const std::string& root, std::string_view identifier);

// Inspects the store whose data file is `dataPath` (meta file and write-back
// copy beside it): reads each file through once (a file that is there but
// cannot be read fails the inspection), loads the store with its own load
// through the read-only environment and reports it. std::nullopt when the data
// file does not exist or a file cannot be read; `error` then says why.
[[nodiscard]] std::optional<StoreInspection> inspectStore(const std::string& dataPath, const InspectOptions& options,
                                                          std::string* error = nullptr);

// The value of `key` as the app reads it: the store is opened in place through
// the read-only environment and read once, so memory holds what the store's
// index holds and one value, never a copy of the files. std::nullopt when the
// answer needs a full inspection: the store does not load as it is (its
// content fails its check or does not decode with `encryptionKey`), the key is
// missing (it may have expired), or a file cannot be read.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> readValueInPlace(
    const std::string& dataPath, const std::optional<std::string>& encryptionKey, const std::string& key);

// The value of one live key of the store a visit has open, read when asked:
// the stored bytes without an expire stamp, or std::nullopt when the key is
// not among the inspection's live entries.
using ValueReader = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& key)>;

// Inspects the store as inspectStore does, without holding its values, and
// calls visit(inspection, read) while the store is still open, so that a
// caller can go through the values one at a time and memory holds the keys
// and one value, not a copy of the content. In the inspection given to visit,
// `entries` and `expiredEntries` hold keys and expire stamps with empty
// values, and liveBytes, deadBytes and freeBytes are not counted (0). A store
// with key expiry on is listed with its values (its expire stamps are read
// with them), which `read` then serves. False, with `error`, where
// inspectStore gives std::nullopt; visit is then not called.
[[nodiscard]] bool visitStore(const std::string& dataPath, const InspectOptions& options,
                              const std::function<void(const StoreInspection&, const ValueReader&)>& visit,
                              std::string* error = nullptr);

}  // namespace quorvi::kvstore
