#pragma once
// Read-only inspection of a store's files: what a load would find and decide,
// computed in memory from copies of the two files. Nothing is written, created,
// repaired or committed, so a damaged copy can be inspected without harm.
//
// Thread-safety: pure functions over the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/meta_record.h"

namespace quorvi::kvstore {

// What a load would do with the content.
enum class LoadOutcome {
  kEmpty,                     // actual size 0 and digest 0: an empty store
  kVerified,                  // the digest verifies at the recorded length
  kRecoveredByDataFileSize,   // verifies at the data file header's length instead
  kRecoveredByLastConfirmed,  // verifies only at the last confirmed length
  kDiscarded,                 // nothing verifies: the load would empty the store
};

[[nodiscard]] const char* describe(LoadOutcome outcome);

struct InspectedEntry {
  std::string key;
  std::vector<std::uint8_t> value;  // the stored value bytes, without an expire stamp
};

struct StoreInspection {
  std::string dataPath;
  std::string metaPath;
  bool metaFileExists = false;
  std::size_t dataFileSize = 0;      // on disk
  std::uint32_t headerActualSize = 0;
  MetaRecord meta;                   // as stored, before any load-time reset
  LoadOutcome outcome = LoadOutcome::kEmpty;
  std::uint32_t loadedSize = 0;      // content length a load would decode
  std::uint32_t checkedDigest = 0;   // digest of the content at the recorded length
  bool expiryOn = false;
  // Whether the content was deciphered with the given key before decoding.
  bool deciphered = false;
  // The content verified but its records did not decode (damage inside a
  // verified range, an encrypted store read without its key, or a wrong key).
  bool decodeFailed = false;
  std::string decodeError;
  std::vector<InspectedEntry> entries;  // live keys, sorted by key

  [[nodiscard]] bool verifiesAsIs() const {
    return outcome == LoadOutcome::kEmpty || outcome == LoadOutcome::kVerified;
  }
};

struct InspectOptions {
  // Hold a shared lock on the meta file while reading, as a multi-process
  // reader does, so that a writer in another process is not seen half-way.
  bool multiProcess = false;
  // The key of an encrypted store (raw bytes); without one the content is
  // decoded as plain records.
  std::optional<std::string> encryptionKey;
};

// The data file path of `identifier` under `root`.
[[nodiscard]] std::string storeDataPath(const std::string& root, std::string_view identifier);

// Inspects the store whose data file is `dataPath` (meta file beside it).
// std::nullopt when the data file does not exist or cannot be read; `error`
// then says why.
[[nodiscard]] std::optional<StoreInspection> inspectStore(const std::string& dataPath, const InspectOptions& options,
                                                          std::string* error = nullptr);

}  // namespace quorvi::kvstore
