/*
 * Maps engine names to their factory functions and to the role each engine plays in the
 * comparison.
 */
#include "bench/engine.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "bench/peer_engines.h"
#include "bench/quorvi_engine.h"

namespace quorvi::bench {

const std::vector<std::string>& allEngineNames() {
  // Built once on the first call and shared by every later call.
  static const std::vector<std::string> names = {"quorvi",  "quorvi-enc", "lmdb",       "lmdb-batch",
                                                 "leveldb", "rocksdb",    "sqlite",     "hashmap",
                                                 "mmap-floor", "mmap-floor-flushed"};
  return names;
}

bool engineAvailable(std::string_view name) {
  const auto& names = allEngineNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::unique_ptr<Engine> makeEngine(std::string_view name) {
  if (!engineAvailable(name)) {
    throw std::invalid_argument("unknown or unavailable engine '" + std::string(name) + "'");
  }
  // Names are matched in turn after the availability check, so the final return is reached only
  // for "mmap-floor".
  if (name == "quorvi") return makeQuorviEngine(false);
  if (name == "quorvi-enc") return makeQuorviEngine(true);
  if (name == "lmdb") return makeLmdbEngine(false);
  if (name == "lmdb-batch") return makeLmdbEngine(true);
  if (name == "leveldb") return makeLevelDbEngine();
  if (name == "rocksdb") return makeRocksDbEngine();
  if (name == "sqlite") return makeSqliteEngine();
  if (name == "hashmap") return makeHashMapEngine();
  if (name == "mmap-floor-flushed") return makeFlushedMmapFloorEngine();
  return makeMmapFloorEngine();
}

EngineRole engineRole(std::string_view name) {
  // Accepts any name, not only those in allEngineNames(). The floor list also holds names that
  // makeEngine does not build, and every name not listed as a subject or a floor counts as a peer.
  if (name == "quorvi" || name == "quorvi-enc") return EngineRole::kSubject;
  if (name == "hashmap" || name == "mmap-floor" || name == "mmap-floor-flushed" || name == "manifest-floor" ||
      name == "manifest-floor-fsync" || name == "script-floor") {
    return EngineRole::kFloor;
  }
  return EngineRole::kPeer;
}

}  // namespace quorvi::bench
