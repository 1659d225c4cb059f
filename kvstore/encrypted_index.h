#pragma once
// EncryptedIndex: the key index of an encrypted store. Its keys are not
// readable in the enciphered mapping, so the index keeps each key itself.
// Short values are kept deciphered in memory, in one byte arena the index
// owns (no allocation per value); longer ones stay in the file and are found
// through the record's position and the cipher state at its first byte, so
// that a copy of the cipher can decipher the record without moving the
// store's own cipher.
//
// The arena only grows while values are replaced; when the bytes of replaced
// and removed values outweigh the live ones it is compacted in one pass, so
// it stays within about twice the live values.
//
// Spans returned by heldValue() stay valid until the next put, erase or
// clear. Not thread-safe: the owning store serialises use under its mutex.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/key_index.h"
#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

// A live key of an encrypted store.
struct EncryptedIndexEntry {
  // Offset-held: the first byte of the record, from the content start.
  // Memory-held: the first byte of the value in the index's arena.
  std::uint32_t position = 0;
  std::uint32_t valueLength = 0;   // V bytes of the record
  std::uint16_t prefixLength = 0;  // offset-held: the key-length and value-length varints together
  std::uint16_t keyLength = 0;     // offset-held: the key's bytes
  bool memoryHeld = true;
  CipherState state;               // offset-held: cipher state at the record's first byte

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
  EncryptedIndex() = default;
  EncryptedIndex(EncryptedIndex&&) = default;
  EncryptedIndex& operator=(EncryptedIndex&&) = default;

  // The entry of `key`, or null. Only putHeld/putOffsetHeld change what an
  // entry holds.
  [[nodiscard]] const EncryptedIndexEntry* find(std::string_view key) const;
  [[nodiscard]] bool contains(std::string_view key) const { return entries_.contains(key); }

  // Records `key` with the deciphered `value` (at most kMemoryHeldLimit
  // bytes, not bytes of this index) kept in memory, replacing the key's
  // previous entry.
  void putHeld(std::string_view key, std::span<const std::uint8_t> value);

  // Records `key` as offset-held with `entry` (memoryHeld false), replacing
  // the key's previous entry.
  void putOffsetHeld(std::string_view key, const EncryptedIndexEntry& entry);

  // Removes the entry of `key`; false when there was none.
  bool erase(std::string_view key);

  // Removes every entry for which `pred(std::string_view key, const
  // EncryptedIndexEntry&)` is true.
  template <class Pred>
  void eraseIf(Pred&& pred) {
    absl::erase_if(entries_, [&](const auto& item) {
      if (!pred(std::string_view(item.first), item.second)) return false;
      release(item.second);
      return true;
    });
  }

  // The value bytes of a memory-held entry.
  [[nodiscard]] std::span<const std::uint8_t> heldValue(const EncryptedIndexEntry& entry) const {
    return std::span<const std::uint8_t>(arena_).subspan(entry.position, entry.valueLength);
  }

  // Calls `fn(std::string_view key, EncryptedIndexEntry&)` for every entry, in
  // no particular order (the same order on every call while the index does
  // not change). `fn` may change an offset-held entry's position and state.
  template <class Fn>
  void forEach(Fn&& fn) {
    for (auto& item : entries_) fn(std::string_view(item.first), item.second);
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const auto& item : entries_) fn(std::string_view(item.first), item.second);
  }

  void clear();
  void reserve(std::size_t count) { entries_.reserve(count); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  // Counts a memory-held entry's arena bytes as no longer used.
  void release(const EncryptedIndexEntry& entry) {
    if (entry.memoryHeld) deadBytes_ += entry.valueLength;
  }
  // Moves the live values to the front of a new arena when the dead bytes
  // outweigh them, or when `incoming` more bytes would not be addressable.
  void compactIfWasteful(std::size_t incoming);

  KeyIndex<EncryptedIndexEntry> entries_;
  std::vector<std::uint8_t> arena_;
  std::size_t deadBytes_ = 0;
};

}  // namespace quorvi::kvstore
