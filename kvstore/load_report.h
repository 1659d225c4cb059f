#pragma once
// LoadReport: what a store's last full load found in its files and what it did
// with them. StoreInstance fills it in while it loads; the inspection
// (store_inspection.h) reports it, so that tools show what the load decided
// instead of deciding it a second time.

#include <cstdint>
#include <string>

#include "kvstore/meta_record.h"

namespace quorvi::kvstore {

// What the load did with the content.
enum class LoadOutcome {
  kEmpty,                     // actual size 0 and digest 0: an empty store
  kVerified,                  // the digest verifies at the recorded length
  kRecoveredByDataFileSize,   // verifies at the data file header's length instead
  kRecoveredByLastConfirmed,  // verifies only at the last confirmed length
  kDiscarded,                 // nothing verifies: the load emptied the store
  kKeptByStrategy,            // nothing verifies; a registered error strategy kept what decodes
};

// A short text for tools: "loadable as is", "to be discarded (nothing verifies)", ...
[[nodiscard]] const char* describe(LoadOutcome outcome);

struct LoadReport {
  MetaRecord metaFound;             // the meta record as read, before any reset
  std::uint32_t headerFound = 0;    // the data file's actual size as read
  bool writeBackCompleted = false;  // an interrupted write-back was finished from its copy
  // The longest content length the header or the meta record (after any
  // write-back was finished) gives that fits the file: what was written.
  std::uint32_t writtenRegion = 0;
  LoadOutcome outcome = LoadOutcome::kEmpty;
  std::uint32_t loadedSize = 0;     // content length decoded; 0 when nothing was
  std::uint32_t checkedDigest = 0;  // CRC-32 of the content at the recorded length, when it fits
  bool enciphered = false;          // the content was deciphered with the store's key
  bool decodeFailed = false;        // the content verified but did not decode
  std::string decodeError;
  // The meta file's key check refused the key: nothing was decoded, and
  // decodeFailed is set with the reason as decodeError.
  bool keyRefused = false;
  // The load could not complete (a write-back copy that cannot be read, a
  // process lock that cannot be taken): the store is unusable until the next
  // operation loads it again.
  bool failed = false;
  std::string failure;
};

}  // namespace quorvi::kvstore
