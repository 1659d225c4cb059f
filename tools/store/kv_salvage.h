#pragma once
// Salvage of a damaged key-value store: walks the records of a data file past
// damage and keeps every record that still decodes, for `quorvi-store kv
// recover`. The store's own load keeps only content that verifies against the
// meta file; this walk needs no meta file and stops at nothing.
//
// The walk goes over the content region (data file bytes 4 to 4 + L) record by
// record, as the load decodes them (kvstore/record_decoder.h). Content that
// decodes from its first record to L is taken as it is. Otherwise a position
// is "anchored" when the chain of records decoded from it ends exactly at L:
// every record boundary after the last damaged spot is. The walk takes records
// from the content start while they decode, have a key of text and end at or
// before the anchored position with the longest chain; where one does not, the
// bytes up to that position are skipped (reported with their data file
// offsets) and the walk goes on along its chain. A record whose length bytes
// were damaged but still fit may be kept with a wrong value (no record carries
// a check of its own); the records between two damaged spots are skipped with
// them. Memory: 4 bytes per content byte when the content is damaged.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kvstore/meta_record.h"

namespace quorvi::tools {

// A range of the data file that held no decodable record.
struct SkippedRange {
  std::size_t offset = 0;  // data file offset of the first byte
  std::size_t length = 0;
};

struct SalvagedValue {
  std::vector<std::uint8_t> value;  // the stored value bytes, without an expire stamp
  std::uint32_t expiresAt = 0;      // 0: never
  std::size_t offset = 0;           // data file offset of the record that set it
};

struct Salvage {
  // The keys as the records leave them (later records win, deletions remove).
  std::map<std::string, SalvagedValue> keys;
  std::size_t records = 0;     // records decoded, deletions included
  std::size_t deletions = 0;
  std::size_t expired = 0;     // keys left out because their expire stamp is past
  std::size_t stampless = 0;   // records too short for the expire stamp, left out
  std::vector<SkippedRange> skipped;
  std::size_t contentLength = 0;  // L: content bytes walked
  std::string lengthSource;       // where L came from, in words
};

// What the walk needs to know about the store.
struct SalvageOptions {
  // The meta record, when the meta file exists and could be read: its actual
  // size bounds the walk, its flags say whether values carry expire stamps and
  // its iv deciphers an encrypted store.
  std::optional<kvstore::MetaRecord> meta;
  // The key of an encrypted store (raw bytes; the first 16 are used).
  std::optional<std::string> key;
  // Expire stamps at or before this time (seconds since 1970) are past.
  std::uint32_t now = 0;
};

// Walks the data file `dataFile` (the whole file as stored). The content
// length L is the larger of the lengths the data file header and the meta
// record give that fits the file; when neither does, the whole file.
[[nodiscard]] Salvage salvageRecords(std::span<const std::uint8_t> dataFile, const SalvageOptions& options);

}  // namespace quorvi::tools
