#include "kvstore/encrypted_index.h"

#include <cstring>
#include <limits>
#include <type_traits>

namespace quorvi::kvstore {
namespace {

// Below this many unused bytes the arena is left as it is: compacting a small
// arena often would cost more than the memory it gives back.
constexpr std::size_t kMinDeadBytes = 64 * 1024;

}  // namespace

EncryptedIndex::EncryptedIndex() : arena_(std::make_unique<Arena>()), slots_(0, SlotHash{}, Equal{arena_.get()}) {
  static_assert(std::is_standard_layout_v<Slot> && offsetof(Slot, entry) == 0);
}

bool EncryptedIndex::Equal::operator()(const Slot& a, const Slot& b) const {
  return a.hash == b.hash && keyIn(*arena, a) == keyIn(*arena, b);
}

bool EncryptedIndex::Equal::operator()(const Slot& a, const Probe& b) const {
  if (a.hash != b.hash || a.entry.keyLength != b.key.size()) return false;
  return std::memcmp(arena->bytes.data() + a.bytes, b.key.data(), b.key.size()) == 0;
}

const EncryptedIndexEntry* EncryptedIndex::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  auto it = slots_.find(Probe{key, slotKeyHash(key)});
  return it == slots_.end() ? nullptr : &it->entry;
}

std::span<const std::uint8_t> EncryptedIndex::heldValue(const EncryptedIndexEntry& entry) const {
  const Slot& slot = slotOf(entry);
  return std::span<const std::uint8_t>(arena_->bytes).subspan(slot.bytes + entry.keyLength, entry.valueLength);
}

std::uint32_t EncryptedIndex::append(std::string_view key, std::span<const std::uint8_t> value) {
  std::vector<std::uint8_t>& bytes = arena_->bytes;
  const auto at = static_cast<std::uint32_t>(bytes.size());
  bytes.insert(bytes.end(), key.begin(), key.end());
  bytes.insert(bytes.end(), value.begin(), value.end());
  return at;
}

std::pair<EncryptedIndex::Slot*, bool> EncryptedIndex::place(std::string_view key,
                                                             std::span<const std::uint8_t> value) {
  compactIfWasteful(key.size() + value.size());
  const std::uint32_t hash = slotKeyHash(key);
  bool inserted = false;
  auto it = slots_.lazy_emplace(Probe{key, hash}, [&](const auto& construct) {
    Slot slot;
    slot.entry.keyLength = static_cast<std::uint16_t>(key.size());
    slot.bytes = append(key, value);
    slot.hash = hash;
    construct(slot);
    inserted = true;
  });
  return {const_cast<Slot*>(&*it), inserted};
}

void EncryptedIndex::putHeld(std::string_view key, std::span<const std::uint8_t> value) {
  auto [slot, inserted] = place(key, value);
  EncryptedIndexEntry& entry = slot->entry;
  if (!inserted) {
    if (entry.memoryHeld && value.size() <= entry.valueLength) {
      // The new value fits where the old one was: write it over.
      arena_->dead += entry.valueLength - value.size();
      if (!value.empty()) std::memcpy(arena_->bytes.data() + slot->bytes + key.size(), value.data(), value.size());
    } else {
      release(*slot);
      slot->bytes = append(key, value);
    }
  }
  entry.memoryHeld = true;
  entry.valueLength = static_cast<std::uint32_t>(value.size());
  entry.position = 0;
  entry.prefixLength = 0;
}

void EncryptedIndex::putOffsetHeld(std::string_view key, std::uint32_t position, std::uint8_t prefixLength,
                                   std::uint32_t valueLength) {
  auto [slot, inserted] = place(key, {});
  EncryptedIndexEntry& entry = slot->entry;
  // The key stays where it is; a memory-held value after it is no longer used.
  if (!inserted && entry.memoryHeld) arena_->dead += entry.valueLength;
  entry.memoryHeld = false;
  entry.position = position;
  entry.prefixLength = prefixLength;
  entry.valueLength = valueLength;
}

bool EncryptedIndex::erase(std::string_view key) {
  if (slots_.empty()) return false;
  auto it = slots_.find(Probe{key, slotKeyHash(key)});
  if (it == slots_.end()) return false;
  release(*it);
  slots_.erase(it);
  return true;
}

void EncryptedIndex::clear() {
  slots_.clear();
  arena_->bytes.clear();
  arena_->dead = 0;
}

void EncryptedIndex::compactIfWasteful(std::size_t incoming) {
  Arena& arena = *arena_;
  const std::size_t live = arena.bytes.size() - arena.dead;
  const bool wasteful = arena.dead >= kMinDeadBytes && arena.dead > live;
  const bool unaddressable = arena.bytes.size() + incoming > std::numeric_limits<std::uint32_t>::max();
  if (!wasteful && !unaddressable) return;
  std::vector<std::uint8_t> compacted;
  compacted.reserve(live + incoming + live / 2);
  for (const Slot& slot : slots_) {
    const auto at = static_cast<std::uint32_t>(compacted.size());
    const auto* first = arena.bytes.data() + slot.bytes;
    compacted.insert(compacted.end(), first, first + bytesOf(slot));
    const_cast<Slot&>(slot).bytes = at;
  }
  arena.bytes = std::move(compacted);
  arena.dead = 0;
}

}  // namespace quorvi::kvstore
