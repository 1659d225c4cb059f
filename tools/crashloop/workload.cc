/*
 * Workload turns a seeded mt19937_64 into operations, so the same seed and shape always give the
 * same stream. applyToStore runs one operation on a StoreInstance, and StoreModel::apply records
 * the effect it should have had when it succeeded. storedBytes gives the raw bytes a set should
 * leave. observeStore reopens the store in a fresh registry and reads every key raw. differenceOf
 * compares that result with the model for one key prefix and reports the first mismatch as text,
 * using hexOf.
 */
#include "tools/crashloop/workload.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>

#include "kvstore/store_registry.h"

namespace quorvi::tools {

namespace {

// The few keys a re-keying chooses from; none means unencrypted.
const char* const kCipherKeys[] = {"first-key-16byte", "second-key", "third key with more than sixteen bytes"};

// Writes seven bits per byte, lowest first, with the high bit set on every byte but the last; for
// example, 300 becomes 0xAC 0x02.
void appendVarint(std::vector<std::uint8_t>& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Prints at most the first 24 bytes as hex, then "..." and the full length, so a 30-byte value
// gives 48 digits, "...", " (30 bytes)".
std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < 24; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  if (bytes.size() > 24) out += "...";
  return out + " (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

const char* describe(OpKind kind) {
  switch (kind) {
    case OpKind::kSet: return "set";
    case OpKind::kRemove: return "remove";
    case OpKind::kRemoveKeys: return "removeKeys";
    case OpKind::kClear: return "clearAll";
    case OpKind::kTrim: return "trim";
    case OpKind::kRecrypt: return "recrypt";
    case OpKind::kSync: return "sync";
  }
  return "?";
}

Workload::Workload(std::uint64_t seed, WorkloadShape shape) : random_(seed), shape_(std::move(shape)) {}

std::string Workload::key() {
  // keyCount must be above zero because the modulo divides by it.
  return shape_.keyPrefix + std::to_string(random_() % shape_.keyCount);
}

Operation Workload::next() {
  Operation op;
  // The roll picks the kind. 0–699 is set, 700–819 remove, 820–879 removeKeys, 880–894 clear and
  // 895–929 trim. 930–959 is recrypt only when recrypts is on. Everything else is sync.
  const unsigned roll = static_cast<unsigned>(random_() % 1000);
  if (roll < 700) {
    op.kind = OpKind::kSet;
    op.keys.push_back(key());
    const unsigned kind = static_cast<unsigned>(random_() % 4);
    // This cast relies on ValueKind listing kBoolean, kNumber, kString, kBuffer in that order, as
    // 0 to 3.
    op.valueKind = static_cast<ValueKind>(kind);
    switch (op.valueKind) {
      case ValueKind::kBoolean:
        op.payload.push_back(static_cast<std::uint8_t>(random_() & 1));
        break;
      case ValueKind::kNumber: {
        const std::uint64_t bits = random_();
        // The eight bytes are stored least significant first, and applyToStore reassembles them in
        // the same order.
        for (int i = 0; i < 8; ++i) op.payload.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        break;
      }
      case ValueKind::kString:
      case ValueKind::kBuffer: {
        // Mostly small values, some of a few hundred bytes, some over a page.
        const unsigned size_class = static_cast<unsigned>(random_() % 10);
        // Classes 0–5 give under 64 bytes, 6–8 give 200–319, and 9 gives 4000 plus up to
        // maxValue−1. The cap then cuts, for example, 4000+17000 down to 20000 with the default
        // shape.
        std::size_t length = size_class < 6 ? random_() % 64 : size_class < 9 ? 200 + random_() % 120
                                                                               : 4000 + random_() % shape_.maxValue;
        length = std::min(length, shape_.maxValue);
        const auto fill = static_cast<std::uint8_t>(random_());
        op.payload.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
          // Printable ASCII for text (valid UTF-8), any byte for buffers; a
          // running pattern makes a torn or shifted value visible.
          const auto b = static_cast<std::uint8_t>(fill + i * 7 + (i >> 8));
          op.payload[i] = op.valueKind == ValueKind::kString ? static_cast<std::uint8_t>(0x20 + b % 95) : b;
        }
        break;
      }
    }
  } else if (roll < 820) {
    op.kind = OpKind::kRemove;
    op.keys.push_back(key());
  } else if (roll < 880) {
    op.kind = OpKind::kRemoveKeys;
    // Draws two to five keys independently, so the same key may appear more than once.
    const std::size_t n = 2 + random_() % 4;
    for (std::size_t i = 0; i < n; ++i) op.keys.push_back(key());
  } else if (roll < 895) {
    if (shape_.clears) {
      op.kind = OpKind::kClear;
    } else {
      // This covers the same keys a clear would, but by name, so keys under other prefixes are
      // untouched.
      op.kind = OpKind::kRemoveKeys;
      for (std::size_t i = 0; i < shape_.keyCount; ++i) op.keys.push_back(shape_.keyPrefix + std::to_string(i));
    }
  } else if (roll < 930) {
    op.kind = OpKind::kTrim;
  } else if (roll < 960 && shape_.recrypts) {
    op.kind = OpKind::kRecrypt;
    const unsigned choice = static_cast<unsigned>(random_() % 4);
    // Choice 3, one draw in four, leaves newKey empty, which means a recrypt to no encryption.
    if (choice < 3) op.newKey = kCipherKeys[choice];
  } else {
    op.kind = OpKind::kSync;
  }
  return op;
}

std::vector<std::uint8_t> storedBytes(ValueKind kind, const std::vector<std::uint8_t>& payload) {
  // Booleans and numbers are stored as their payload. Text and buffers get a varint length first,
  // so a 200-byte string becomes 0xC8 0x01 followed by the 200 bytes.
  if (kind == ValueKind::kBoolean || kind == ValueKind::kNumber) return payload;
  std::vector<std::uint8_t> out;
  appendVarint(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool applyToStore(kvstore::StoreInstance& store, const Operation& op) {
  switch (op.kind) {
    case OpKind::kSet: {
      const std::string& key = op.keys.front();
      switch (op.valueKind) {
        case ValueKind::kBoolean: return store.setBoolean(key, op.payload[0] != 0).ok();
        case ValueKind::kNumber: {
          std::uint64_t bits = 0;
          for (int i = 0; i < 8; ++i) bits |= std::uint64_t{op.payload[static_cast<std::size_t>(i)]} << (8 * i);
          return store.setNumber(key, std::bit_cast<double>(bits)).ok();
        }
        case ValueKind::kString:
          return store.setString(key, std::string_view(reinterpret_cast<const char*>(op.payload.data()),
                                                       op.payload.size()))
              .ok();
        case ValueKind::kBuffer: return store.setBuffer(key, op.payload).ok();
      }
      return false;
    }
    case OpKind::kRemove: return store.remove(op.keys.front()).ok();
    case OpKind::kRemoveKeys: {
      std::vector<std::string_view> keys(op.keys.begin(), op.keys.end());
      return store.removeKeys(keys).ok();
    }
    case OpKind::kClear: return store.clearAll().ok();
    case OpKind::kTrim: return store.trim().ok();
    case OpKind::kRecrypt:
      return store.recrypt(op.newKey ? std::optional<std::string_view>(*op.newKey) : std::nullopt).ok();
    case OpKind::kSync: return store.sync(true).ok();
  }
  return false;
}

void StoreModel::apply(const Operation& op, bool succeeded, const std::string& ownPrefix) {
  // The model treats an operation the store reported as failed as having had no effect.
  if (!succeeded) return;
  switch (op.kind) {
    case OpKind::kSet: values[op.keys.front()] = storedBytes(op.valueKind, op.payload); break;
    case OpKind::kRemove: values.erase(op.keys.front()); break;
    case OpKind::kRemoveKeys:
      for (const std::string& key : op.keys) values.erase(key);
      break;
    case OpKind::kClear:
      // Only keys with ownPrefix are erased, so a model of one writer's keys stays right in a
      // shared store.
      std::erase_if(values, [&](const auto& item) { return item.first.starts_with(ownPrefix); });
      break;
    case OpKind::kRecrypt: encryptionKey = op.newKey; break;
    // Trim and sync do not change content, so the model ignores them.
    case OpKind::kTrim:
    case OpKind::kSync: break;
  }
}

ObservedStore observeStore(const std::string& root, const std::string& identifier, kvstore::StoreMode mode,
                           const std::optional<std::string>& key) {
  ObservedStore observed;
  kvstore::StoreRegistry registry;
  // A registry of its own means nothing held by the writing process is reused.
  registry.initialize(root, 4);
  auto store = registry.open(kvstore::OpenOptions{identifier, key, root, mode, 0});
  for (const std::string& name : store->allKeys()) {
    auto raw = store->getRaw(name);
    // Keys that allKeys lists but getRaw cannot return are left out, so differenceOf reports them
    // as missing.
    if (raw) observed.values[name] = std::move(*raw);
  }
  observed.writesRefused = store->writesRefused();
  observed.writeBackCompleted = store->loadReport().writeBackCompleted;
  return observed;
}

std::string differenceOf(const StoreModel& expected, const ObservedStore& observed, const std::string& prefix) {
  // A store that refuses writes is reported before any key is compared.
  if (observed.writesRefused) return "the content verified but did not decode";
  for (const auto& [key, value] : expected.values) {
    // Expected keys are checked first for missing or changed values, then observed keys for ones
    // that should not exist. Only the first difference is returned.
    if (!key.starts_with(prefix)) continue;
    auto it = observed.values.find(key);
    if (it == observed.values.end()) return "key " + key + " missing (expected " + hexOf(value) + ")";
    if (it->second != value) return "key " + key + " holds " + hexOf(it->second) + ", expected " + hexOf(value);
  }
  for (const auto& [key, value] : observed.values) {
    if (key.starts_with(prefix) && !expected.values.contains(key)) {
      return "key " + key + " present (" + hexOf(value) + ") but not expected";
    }
  }
  return "";
}

}  // namespace quorvi::tools
