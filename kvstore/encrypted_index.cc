#include "kvstore/encrypted_index.h"

#include <cstring>
#include <limits>

namespace quorvi::kvstore {
namespace {

// Below this many dead bytes the arena is left as it is: compacting a small
// arena often would cost more than the memory it gives back.
constexpr std::size_t kMinDeadBytes = 64 * 1024;

}  // namespace

const EncryptedIndexEntry* EncryptedIndex::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void EncryptedIndex::putHeld(std::string_view key, std::span<const std::uint8_t> value) {
  compactIfWasteful(value.size());
  auto [it, inserted] = entries_.try_emplace(key);
  EncryptedIndexEntry& entry = it->second;
  if (!inserted) release(entry);
  entry = EncryptedIndexEntry{};
  entry.memoryHeld = true;
  entry.position = static_cast<std::uint32_t>(arena_.size());
  entry.valueLength = static_cast<std::uint32_t>(value.size());
  arena_.insert(arena_.end(), value.begin(), value.end());
}

void EncryptedIndex::putOffsetHeld(std::string_view key, const EncryptedIndexEntry& entry) {
  auto [it, inserted] = entries_.try_emplace(key);
  if (!inserted) release(it->second);
  it->second = entry;
  it->second.memoryHeld = false;
}

bool EncryptedIndex::erase(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  release(it->second);
  entries_.erase(it);
  return true;
}

void EncryptedIndex::clear() {
  entries_.clear();
  arena_.clear();
  deadBytes_ = 0;
}

void EncryptedIndex::compactIfWasteful(std::size_t incoming) {
  const std::size_t live = arena_.size() - deadBytes_;
  const bool wasteful = deadBytes_ >= kMinDeadBytes && deadBytes_ > live;
  const bool unaddressable = arena_.size() + incoming > std::numeric_limits<std::uint32_t>::max();
  if (!wasteful && !unaddressable) return;
  std::vector<std::uint8_t> compacted;
  compacted.reserve(live + incoming + live / 2);
  for (auto& item : entries_) {
    EncryptedIndexEntry& entry = item.second;
    if (!entry.memoryHeld) continue;
    const std::size_t at = compacted.size();
    compacted.insert(compacted.end(), arena_.begin() + entry.position,
                     arena_.begin() + entry.position + entry.valueLength);
    entry.position = static_cast<std::uint32_t>(at);
  }
  arena_ = std::move(compacted);
  deadBytes_ = 0;
}

}  // namespace quorvi::kvstore
