#pragma once
// The process-wide cache of values that live in value files, so that a long
// value costs one file read and is then served from memory.
//
// The cost of an entry is its value's length in UTF-16 code units. When the
// total passes the limit, least recently used entries are evicted until it fits
// again; a value costlier than the whole limit is not kept. clear() empties the
// cache, which is what the host does when the system signals memory pressure.
//
// Thread-safety: every member function may be called from any thread.

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvi::stringstore {

inline constexpr std::size_t kValueCacheCostLimit = 2097152;

class ValueCache {
 public:
  explicit ValueCache(std::size_t costLimit = kValueCacheCostLimit) : costLimit_(costLimit) {}
  ValueCache(const ValueCache&) = delete;
  ValueCache& operator=(const ValueCache&) = delete;

  // The value under `key`, marking it most recently used; nothing when absent.
  [[nodiscard]] std::optional<std::string> get(std::string_view key);
  // Stores `value` under `key`, replacing what was there, then evicts as needed.
  void put(std::string_view key, std::string value);
  // Drops the entry under `key`, if any.
  void remove(std::string_view key);
  // Drops every entry.
  void clear();

  [[nodiscard]] std::size_t totalCost() const;
  [[nodiscard]] std::size_t size() const;
  [[nodiscard]] std::size_t costLimit() const { return costLimit_; }

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::size_t cost;
  };
  using Order = std::list<Entry>;  // front: most recently used

  void eraseLocked(Order::iterator it);

  const std::size_t costLimit_;
  mutable std::mutex mutex_;
  Order order_;                                             // guarded by mutex_
  absl::flat_hash_map<std::string, Order::iterator> index_;  // guarded by mutex_
  std::size_t totalCost_ = 0;                               // guarded by mutex_
};

}  // namespace quorvi::stringstore
