#pragma once
// ContentIndex: the key index of an unencrypted store. A slot holds only the
// 12-byte IndexEntry; the key itself is read from the record the entry points
// at in the mapped content, so the index keeps no copy of any key. This keeps
// it small (about 13 bytes a slot) and a lookup touches the record it is about
// to read anyway.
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

  // Records `entry` for the key of the record it points at (already written),
  // replacing the key's previous entry.
  void put(const IndexEntry& entry);

  // Removes the entry of `key`; false when there was none.
  bool erase(std::string_view key);

  // Removes every entry for which `pred(const IndexEntry&)` is true.
  template <class Pred>
  void eraseIf(Pred&& pred) {
    absl::erase_if(entries_, pred);
  }

  // Calls `fn(IndexEntry&)` for every entry, in no particular order. `fn` may
  // change positions and lengths but not make an entry describe another key.
  template <class Fn>
  void forEach(Fn&& fn) {
    for (const IndexEntry& entry : entries_) fn(const_cast<IndexEntry&>(entry));
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const IndexEntry& entry : entries_) fn(entry);
  }

  // The key bytes of `entry`'s record, a view into the mapped content.
  [[nodiscard]] std::string_view keyOf(const IndexEntry& entry) const;

  void clear() { entries_.clear(); }
  void reserve(std::size_t count) { entries_.reserve(count); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t capacity() const { return entries_.capacity(); }
  // Heap bytes held by the table (slots and control bytes).
  [[nodiscard]] std::size_t memoryBytes() const;

 private:
  // Hashing and equality over keys read through the data file; a plain key
  // (string_view) hashes as the entry whose record holds the same bytes.
  struct Hash {
    using is_transparent = void;
    const MappedFile* file;
    std::size_t operator()(std::string_view key) const;
    std::size_t operator()(const IndexEntry& entry) const;
  };
  struct Equal {
    using is_transparent = void;
    const MappedFile* file;
    bool operator()(const IndexEntry& a, const IndexEntry& b) const;
    bool operator()(const IndexEntry& a, std::string_view b) const;
    bool operator()(std::string_view a, const IndexEntry& b) const { return (*this)(b, a); }
  };

  using Set = absl::flat_hash_set<IndexEntry, Hash, Equal>;
  static std::string_view keyIn(const MappedFile& file, const IndexEntry& entry);

  const MappedFile* file_;
  Set entries_;
};

}  // namespace quorvi::kvstore
