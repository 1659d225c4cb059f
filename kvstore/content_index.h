#pragma once
// ContentIndex: the key index of an unencrypted store. A slot holds only the
// 12-byte IndexEntry and a 32-bit hash of the key; the key itself is read from
// the record the entry points at in the mapped content, so the index keeps no
// copy of any key. This keeps it small (17 bytes a slot with its control byte),
// a lookup touches the record it is about to read anyway, and growing the
// table reads no record (the hash is kept).
//
// Contract with the owner:
// - An entry's record (at least its key-length varint and key) lies in the
//   data file's content whenever the index hashes or compares: put() is called
//   after the record is written, and content is only ever replaced by content
//   holding the same keys for the entries left in the index (a write-back
//   renumbers entries, then installs the rebuilt content before the next call).
// - The data file may be remapped at any time; the content is looked up through
//   the file on every use. While the file has no mapping, lookups find nothing.
//
// Not thread-safe: the owning store serialises use under its mutex.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "kvstore/index_entry.h"
#include "kvstore/key_index.h"
#include "kvstore/mapped_file.h"

namespace quorvi::kvstore {

class ContentIndex {
 public:
  // `dataFile` holds the content (from byte 4, after the actual-size header)
  // and must outlive the index.
  explicit ContentIndex(const MappedFile& dataFile);

  ContentIndex(ContentIndex&&) = default;
  ContentIndex& operator=(ContentIndex&&) = default;

  // The entry of `key`, or null. Changing the returned entry is allowed as long
  // as it keeps describing a record of the same key.
  [[nodiscard]] IndexEntry* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const;

  // Records `entry` for `key`, the key of the record it points at (already
  // written), replacing the key's previous entry.
  void put(std::string_view key, const IndexEntry& entry);

  // Removes the entry of `key`; false when there was none.
  bool erase(std::string_view key);

  // Removes every entry for which `pred(const IndexEntry&)` is true.
  template <class Pred>
  void eraseIf(Pred&& pred) {
    absl::erase_if(entries_, [&pred](const Slot& slot) { return pred(slot.entry); });
  }

  // Calls `fn(IndexEntry&)` for every entry, in no particular order. `fn` may
  // change positions and lengths but not make an entry describe another key.
  template <class Fn>
  void forEach(Fn&& fn) {
    for (const Slot& slot : entries_) fn(const_cast<IndexEntry&>(slot.entry));
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const Slot& slot : entries_) fn(slot.entry);
  }

  // The key bytes of `entry`'s record, a view into the mapped content.
  [[nodiscard]] std::string_view keyOf(const IndexEntry& entry) const;

  void clear() { entries_.clear(); }
  void reserve(std::size_t count) { entries_.reserve(count); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }

 private:
  struct Slot {
    IndexEntry entry;
    std::uint32_t hash = 0;  // slotKeyHash() of the entry's key
  };
  using Probe = KeyProbe;
  // Equality reads the slot's key through the data file.
  struct Equal {
    using is_transparent = void;
    const MappedFile* file;
    bool operator()(const Slot& a, const Slot& b) const;
    bool operator()(const Slot& a, const Probe& b) const;
    bool operator()(const Probe& a, const Slot& b) const { return (*this)(b, a); }
  };

  using Set = absl::flat_hash_set<Slot, SlotHash, Equal>;
  static std::string_view keyIn(const MappedFile& file, const IndexEntry& entry);

  const MappedFile* file_;
  Set entries_;
};

}  // namespace quorvi::kvstore
