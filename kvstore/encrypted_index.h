#pragma once
// EncryptedIndex: the key index of an encrypted store. Its keys are not
// readable in the enciphered mapping, so the index keeps the bytes of every key
// itself, in one byte arena it owns, and a short value (memory-held) right
// after its key, deciphered. A longer value (offset-held) stays in the file,
// found through the record's position; the cipher state at that position can
// be derived from the content, so the index keeps none.
//
// A slot holds only the entry (12 bytes), the key's arena offset and a 32-bit
// hash of the key: 20 bytes, no allocation of its own. Lookups compare the
// probe with the key bytes in the arena, next to the value they are about to
// read.
//
// The arena only grows while keys and values are replaced; when the bytes no
// entry uses outweigh the live ones it is compacted in one pass, so it stays
// within about twice the live keys and values.
//
// Views returned by heldValue() and handed to forEach() and eraseIf() stay
// valid until the next put, erase or clear. Not thread-safe: the owning store serialises use
// under its mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kvstore/key_index.h"
#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

// A live key of an encrypted store.
struct EncryptedIndexEntry {
  std::uint32_t position = 0;     // offset-held: the record's first byte, from the content start
  std::uint32_t valueLength = 0;  // V bytes of the record
  std::uint16_t keyLength = 0;
  std::uint8_t prefixLength = 0;  // offset-held: the key-length and value-length varints together
  bool memoryHeld = true;

  // The full record length of an offset-held entry.
  [[nodiscard]] std::size_t recordLength() const {
    return std::size_t{prefixLength} + keyLength + valueLength;
  }
};

// Values whose stored length is at most this are memory-held.
[[nodiscard]] inline bool isMemoryHeld(std::size_t valueLength) {
  return valueLength <= format::kMemoryHeldLimit;
}

class EncryptedIndex {
 public:
  EncryptedIndex();
  EncryptedIndex(EncryptedIndex&&) = default;
  EncryptedIndex& operator=(EncryptedIndex&&) = default;

  // The entry of `key`, or null.
  [[nodiscard]] const EncryptedIndexEntry* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Records `key` (at most 65535 bytes) with the deciphered `value` (at most
  // kMemoryHeldLimit bytes) kept in memory, replacing the key's previous
  // entry. Neither may be bytes of this index.
  void putHeld(std::string_view key, std::span<const std::uint8_t> value);

  // Records `key` as offset-held: its record lies at `position` with
  // `prefixLength` bytes of varints and `valueLength` value bytes. Replaces
  // the key's previous entry.
  void putOffsetHeld(std::string_view key, std::uint32_t position, std::uint8_t prefixLength,
                     std::uint32_t valueLength);

  // Removes the entry of `key`; false when there was none.
  bool erase(std::string_view key);

  // Removes every entry for which `pred(std::string_view key, const
  // EncryptedIndexEntry&)` is true.
  template <class Pred>
  void eraseIf(Pred&& pred) {
    absl::erase_if(slots_, [&](const Slot& slot) {
      if (!pred(keyAt(slot), slot.entry)) return false;
      release(slot);
      return true;
    });
  }

  // The value bytes of a memory-held entry of this index.
  [[nodiscard]] std::span<const std::uint8_t> heldValue(const EncryptedIndexEntry& entry) const;

  // Calls `fn(std::string_view key, EncryptedIndexEntry&)` for every entry, in
  // no particular order (the same order on every call while the index does
  // not change). `fn` may change an offset-held entry's position only.
  template <class Fn>
  void forEach(Fn&& fn) {
    for (const Slot& slot : slots_) fn(keyAt(slot), const_cast<EncryptedIndexEntry&>(slot.entry));
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const Slot& slot : slots_) fn(keyAt(slot), slot.entry);
  }

  void clear();
  void reserve(std::size_t count) { slots_.reserve(count); }
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] bool empty() const { return slots_.empty(); }

 private:
  // The entry first, so that a pointer to it is a pointer to its slot.
  struct Slot {
    EncryptedIndexEntry entry;
    std::uint32_t bytes = 0;  // arena offset of the key, followed by a memory-held value
    std::uint32_t hash = 0;   // slotKeyHash() of the key
  };
  struct Arena {
    std::vector<std::uint8_t> bytes;
    std::size_t dead = 0;  // bytes no entry uses any more
  };
  using Probe = KeyProbe;
  // Equality reads the slot's key in the arena. The arena lives on the heap,
  // so its address survives moves of the index.
  struct Equal {
    using is_transparent = void;
    const Arena* arena;
    bool operator()(const Slot& a, const Slot& b) const;
    bool operator()(const Slot& a, const Probe& b) const;
    bool operator()(const Probe& a, const Slot& b) const { return (*this)(b, a); }
  };
  using Set = absl::flat_hash_set<Slot, SlotHash, Equal>;

  static std::string_view keyIn(const Arena& arena, const Slot& slot) {
    return {reinterpret_cast<const char*>(arena.bytes.data()) + slot.bytes, slot.entry.keyLength};
  }
  [[nodiscard]] std::string_view keyAt(const Slot& slot) const { return keyIn(*arena_, slot); }
  static const Slot& slotOf(const EncryptedIndexEntry& entry) { return reinterpret_cast<const Slot&>(entry); }
  // The arena bytes a slot uses: its key and, memory-held, its value.
  static std::size_t bytesOf(const Slot& slot) {
    return std::size_t{slot.entry.keyLength} + (slot.entry.memoryHeld ? slot.entry.valueLength : 0);
  }
  void release(const Slot& slot) { arena_->dead += bytesOf(slot); }
  // Appends `key` and `value` to the arena; returns the key's offset.
  std::uint32_t append(std::string_view key, std::span<const std::uint8_t> value);
  // Looks `key` up and, when it is new, inserts a slot holding `key` and
  // `value` in the arena; returns the slot and whether it was inserted.
  std::pair<Slot*, bool> place(std::string_view key, std::span<const std::uint8_t> value);
  // Moves the used bytes to the front of a new arena when the unused ones
  // outweigh them, or when `incoming` more bytes would not be addressable.
  void compactIfWasteful(std::size_t incoming);

  std::unique_ptr<Arena> arena_;
  Set slots_;
};

}  // namespace quorvi::kvstore
