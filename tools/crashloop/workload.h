#pragma once
// Workload: a seeded, endless stream of store operations for the kill loop and
// the stress runs, and StoreModel, the state those operations should leave.
//
// The stream depends only on the seed and the shape, never on the store, so the
// process that runs the operations and the one that checks their effect draw
// the same stream independently.
//
// Not thread-safe: one Workload and one StoreModel per thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kvstore/store_instance.h"

namespace quorvi::tools {

enum class OpKind { kSet, kRemove, kRemoveKeys, kClear, kTrim, kRecrypt, kSync };
enum class ValueKind { kBoolean, kNumber, kString, kBuffer };

[[nodiscard]] const char* describe(OpKind kind);

struct Operation {
  OpKind kind = OpKind::kSet;
  std::vector<std::string> keys;       // one for set and remove, several for removeKeys
  ValueKind valueKind = ValueKind::kBoolean;
  std::vector<std::uint8_t> payload;   // Boolean: 1 byte; number: 8 bytes; text or bytes as given
  std::optional<std::string> newKey;   // recrypt: the new key, none to remove encryption
};

// What the stream may contain.
struct WorkloadShape {
  std::string keyPrefix = "k";  // keys are keyPrefix + a number below keyCount
  std::size_t keyCount = 48;
  bool clears = true;           // clearAll (else replaced by removing every own key)
  bool recrypts = false;        // re-keying between a few keys and none
  std::size_t maxValue = 20000; // largest text or buffer payload, in bytes
};

class Workload {
 public:
  Workload(std::uint64_t seed, WorkloadShape shape);
  // The next operation of the stream.
  Operation next();
  [[nodiscard]] const WorkloadShape& shape() const { return shape_; }

 private:
  std::string key();
  std::mt19937_64 random_;
  WorkloadShape shape_;
};

// The value bytes a set stores for `kind` and `payload` (what getRaw returns).
[[nodiscard]] std::vector<std::uint8_t> storedBytes(ValueKind kind, const std::vector<std::uint8_t>& payload);

// Runs `op` on `store`; the result is what the store reported (true for
// operations that report nothing).
bool applyToStore(kvstore::StoreInstance& store, const Operation& op);

// The expected content of one store (or of one writer's keys in it).
struct StoreModel {
  std::map<std::string, std::vector<std::uint8_t>> values;  // key -> stored value bytes
  std::optional<std::string> encryptionKey;                  // the key the store is under

  // Applies `op` as it takes effect when the store reported `succeeded`.
  void apply(const Operation& op, bool succeeded, const std::string& ownPrefix);
  bool operator==(const StoreModel&) const = default;
};

// What a store holds, read back in a process of its own.
struct ObservedStore {
  std::map<std::string, std::vector<std::uint8_t>> values;
  bool writesRefused = false;
  bool writeBackCompleted = false;  // the load finished an interrupted write-back from its copy
};

// Opens the store at `root`/`identifier` in a registry of its own (as a fresh
// process would) and reads every key.
[[nodiscard]] ObservedStore observeStore(const std::string& root, const std::string& identifier,
                                         kvstore::StoreMode mode, const std::optional<std::string>& key);

// The first difference between `expected` and `observed` restricted to keys
// starting with `prefix`, or "" when they agree.
[[nodiscard]] std::string differenceOf(const StoreModel& expected, const ObservedStore& observed,
                                       const std::string& prefix);

}  // namespace quorvi::tools
