/*
 * Indexes an unencrypted store's keys as entry-and-hash slots whose keys are read back from their
 * records in the mapped file on each comparison, so lookups and erasure find nothing while the
 * file is unmapped.
 */
#include "kvstore/content_index.h"

#include <cstring>

#include "kvstore/key_index.h"
#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

ContentIndex::ContentIndex(const MappedFile& dataFile)
    : file_(&dataFile), entries_(0, SlotHash{}, Equal{&dataFile}) {}

std::string_view ContentIndex::keyIn(const MappedFile& file, const IndexEntry& entry) {
  const auto* record = reinterpret_cast<const char*>(file.data()) + format::kHeaderSize + entry.position;
  // The key follows its length varint, whatever length that varint was written with.
  std::size_t skip = 1;
  while ((static_cast<std::uint8_t>(record[skip - 1]) & 0x80) != 0 && skip < 10) ++skip;
  return {record + skip, entry.keyLength};
}

std::string_view ContentIndex::keyOf(const IndexEntry& entry) const { return keyIn(*file_, entry); }

bool ContentIndex::Equal::operator()(const Slot& a, const Slot& b) const {
  // Hash and length are compared first, so a record is read from the file only for a likely match.
  return a.hash == b.hash && a.entry.keyLength == b.entry.keyLength &&
         keyIn(*file, a.entry) == keyIn(*file, b.entry);
}

bool ContentIndex::Equal::operator()(const Slot& a, const Probe& b) const {
  if (a.hash != b.hash || a.entry.keyLength != b.key.size()) return false;
  return std::memcmp(keyIn(*file, a.entry).data(), b.key.data(), b.key.size()) == 0;
}

IndexEntry* ContentIndex::find(std::string_view key) {
  if (file_->data() == nullptr || entries_.empty()) return nullptr;
  auto it = entries_.find(Probe{key, slotKeyHash(key)});
  // Elements are const in the set; writes through this pointer must keep the entry on the same
  // key, since the kept hash and equality rest on it.
  return it == entries_.end() ? nullptr : const_cast<IndexEntry*>(&it->entry);
}

bool ContentIndex::contains(std::string_view key) const {
  if (file_->data() == nullptr || entries_.empty()) return false;
  return entries_.contains(Probe{key, slotKeyHash(key)});
}

void ContentIndex::put(std::string_view key, const IndexEntry& entry) {
  const std::uint32_t hash = slotKeyHash(key);
  auto it = entries_.lazy_emplace(Probe{key, hash}, [&](const auto& construct) { construct(Slot{entry, hash}); });
  // lazy_emplace builds a slot only for a new key; this assignment replaces the entry of a key
  // already present.
  const_cast<Slot&>(*it).entry = entry;
}

bool ContentIndex::erase(std::string_view key) {
  if (file_->data() == nullptr || entries_.empty()) return false;
  return entries_.erase(Probe{key, slotKeyHash(key)}) != 0;
}

}  // namespace quorvi::kvstore
