#pragma once
// W8: the string storage against its floor and a peer. A storage is filled with
// w8_keys short text values (untimed), then takes w8_sets single-key multi-sets
// (each one a change that must reach the disk as a whole manifest) and w8_gets
// single-key multi-gets, checked by checksum against the values last set.
//
// Engines:
//   quorvi          the string storage, through its C++ operations
//   sqlite          a two-column table (key TEXT PRIMARY KEY, value TEXT), WAL,
//                   synchronous=OFF, one autocommit statement per operation
//   manifest-floor  the least a manifest rewrite costs: an in-memory map,
//                   serialised as compact JSON, written to a temporary file and
//                   renamed over the manifest; a get is a map lookup
//   sqlite-full     sqlite with synchronous=FULL: each commit waits for the disk
//   manifest-floor-fsync
//                   manifest-floor with the flushes of the storage's set: the
//                   temporary file is flushed (fsync) before the rename and the
//                   folder after it
//
// The storage flushes every set to the disk; sqlite and manifest-floor do not,
// sqlite-full and manifest-floor-fsync do. Sets are compared within each class.
//
// After the timed sets and gets, the gets run once more with each one timed,
// and the sets once more on a new storage in "<dir>-latency" (removed
// afterwards) with each one timed and attributed (latency.h).

#include <filesystem>
#include <string_view>

#include "bench/sizes.h"

namespace quorvi::bench {

// Whether W8 runs on `engine` (the string storage, its floors and its peers).
[[nodiscard]] bool stringEngineAvailable(std::string_view engine);

// Runs W8 on `engine` in `dir`; prints "result W8-set ..." and "result W8-get ...".
void runStringWorkload(std::string_view engine, const std::filesystem::path& dir, const Sizes& sizes, bool latency);

}  // namespace quorvi::bench
