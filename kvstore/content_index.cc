#include "kvstore/content_index.h"

#include <cstring>

#include "kvstore/key_index.h"
#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

namespace {

// The same hash as the encrypted store's index.
std::size_t hashKey(std::string_view key) { return KeyHash{}(key); }

}  // namespace

ContentIndex::ContentIndex(const MappedFile& dataFile)
    : file_(&dataFile), entries_(0, Hash{&dataFile}, Equal{&dataFile}) {}

std::string_view ContentIndex::keyIn(const MappedFile& file, const IndexEntry& entry) {
  const auto* record = reinterpret_cast<const char*>(file.data()) + format::kHeaderSize + entry.position;
  // The key follows its length varint, whatever length that varint was written with.
  std::size_t skip = 1;
  while ((static_cast<std::uint8_t>(record[skip - 1]) & 0x80) != 0 && skip < 10) ++skip;
  return {record + skip, entry.keyLength};
}

std::string_view ContentIndex::keyOf(const IndexEntry& entry) const { return keyIn(*file_, entry); }

std::size_t ContentIndex::Hash::operator()(std::string_view key) const { return hashKey(key); }

std::size_t ContentIndex::Hash::operator()(const IndexEntry& entry) const { return hashKey(keyIn(*file, entry)); }

bool ContentIndex::Equal::operator()(const IndexEntry& a, const IndexEntry& b) const {
  return a.keyLength == b.keyLength && keyIn(*file, a) == keyIn(*file, b);
}

bool ContentIndex::Equal::operator()(const IndexEntry& a, std::string_view b) const {
  if (a.keyLength != b.size()) return false;
  const std::string_view key = keyIn(*file, a);
  return std::memcmp(key.data(), b.data(), b.size()) == 0;
}

IndexEntry* ContentIndex::find(std::string_view key) {
  if (file_->data() == nullptr || entries_.empty()) return nullptr;
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : const_cast<IndexEntry*>(&*it);
}

bool ContentIndex::contains(std::string_view key) const {
  if (file_->data() == nullptr || entries_.empty()) return false;
  return entries_.contains(key);
}

void ContentIndex::put(const IndexEntry& entry) {
  auto [it, inserted] = entries_.insert(entry);
  if (!inserted) const_cast<IndexEntry&>(*it) = entry;
}

bool ContentIndex::erase(std::string_view key) {
  if (file_->data() == nullptr || entries_.empty()) return false;
  return entries_.erase(key) != 0;
}

std::size_t ContentIndex::memoryBytes() const {
  const std::size_t slots = entries_.capacity();
  return slots == 0 ? 0 : slots * sizeof(IndexEntry) + slots + 16;
}

}  // namespace quorvi::kvstore
