#pragma once
// Factories of the peer engines and the floors. Each engine is configured for the
// same durability as the stores under test: no flush to disk per write, a crash
// of the process (not of the machine) survived.

#include <memory>

#include "bench/engine.h"

namespace quorvi::bench {

// LMDB with MDB_WRITEMAP | MDB_NOSYNC | MDB_NOMETASYNC. Unbatched: one write
// transaction per put and one (reset and renewed) read transaction per get.
// Batched: 1,000 puts per write transaction, 1,000 gets per read transaction.
[[nodiscard]] std::unique_ptr<Engine> makeLmdbEngine(bool batched);

// LevelDB and RocksDB with default options and sync = false.
[[nodiscard]] std::unique_ptr<Engine> makeLevelDbEngine();
[[nodiscard]] std::unique_ptr<Engine> makeRocksDbEngine();

// SQLite in WAL mode with synchronous=OFF: a prepared INSERT OR REPLACE per put
// and a prepared SELECT per get, each its own autocommit statement.
[[nodiscard]] std::unique_ptr<Engine> makeSqliteEngine();

// Floor: std::unordered_map<std::string, std::string> in memory; nothing persists,
// so it takes part only in the in-process workloads.
[[nodiscard]] std::unique_ptr<Engine> makeHashMapEngine();

// Floor: the least a mapped append-only log can do per put: encode
// varint, key, varint, value into a shared file mapping, continue a CRC-32 over
// the record, write 12 bytes of header (size in the data file; digest and size in
// a meta file) and update a hash index. Reopening checks the digest and rebuilds
// the index.
[[nodiscard]] std::unique_ptr<Engine> makeMmapFloorEngine();

// Floor with the store format's flushes: mmap-floor's append in the store's record
// and file layout, plus the format's growth rule, the move of the live records to
// the content start and a waiting flush of both files at every growth and every
// full write-back (floor_engines.cc describes the rule). W2 and W5 pay those
// flushes by rule, so they are measured against this floor.
[[nodiscard]] std::unique_ptr<Engine> makeFlushedMmapFloorEngine();

}  // namespace quorvi::bench
