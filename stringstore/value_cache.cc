/*
 * Keeps entries in a list ordered from most to least recently used, with a hash index from each
 * key to its list node, so lookups and moves cost constant time; every public call holds the
 * mutex, and eraseLocked keeps list, index and running cost in step.
 */
#include "stringstore/value_cache.h"

#include "stringstore/storage_format.h"

namespace quorvi::stringstore {
namespace {

// The hash map's own view type: this build of the container library does not
// use std::string_view.
absl::string_view view(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

std::optional<std::string> ValueCache::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(view(key));
  if (it == index_.end()) return std::nullopt;
  // Splicing moves the node to the front without copying it, and the iterator stored in index_
  // stays valid, so the index needs no update.
  order_.splice(order_.begin(), order_, it->second);
  return it->second->value;
}

void ValueCache::put(std::string_view key, std::string value) {
  const std::size_t cost = utf16Length(value);
  std::lock_guard lock(mutex_);
  // The old entry goes first so its cost is not counted twice; if the new value then exceeds the
  // limit, the key ends up absent rather than keeping its old value.
  if (auto it = index_.find(view(key)); it != index_.end()) eraseLocked(it->second);
  if (cost > costLimit_) return;
  order_.push_front(Entry{std::string(key), std::move(value), cost});
  index_.emplace(order_.front().key, order_.begin());
  totalCost_ += cost;
  while (totalCost_ > costLimit_) eraseLocked(std::prev(order_.end()));
}

void ValueCache::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(view(key)); it != index_.end()) eraseLocked(it->second);
}

void ValueCache::clear() {
  std::lock_guard lock(mutex_);
  index_.clear();
  order_.clear();
  totalCost_ = 0;
}

std::size_t ValueCache::totalCost() const {
  std::lock_guard lock(mutex_);
  return totalCost_;
}

std::size_t ValueCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

void ValueCache::eraseLocked(Order::iterator it) {
  totalCost_ -= it->cost;
  index_.erase(it->key);
  order_.erase(it);
}

}  // namespace quorvi::stringstore
