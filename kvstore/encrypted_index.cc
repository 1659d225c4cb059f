#include "kvstore/encrypted_index.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace quorvi::kvstore {

EncryptedIndex::EncryptedIndex(const MappedFile& dataFile, std::optional<ContentCipher>& cipher,
                               const CipherBlock& vector)
    : source_(makeSource(dataFile, cipher, vector)), slots_(0, SlotHash{}, Equal{source_.get()}) {}

std::unique_ptr<EncryptedIndex::Source> EncryptedIndex::makeSource(const MappedFile& dataFile,
                                                                   std::optional<ContentCipher>& cipher,
                                                                   const CipherBlock& vector) {
  auto source = std::make_unique<Source>();
  source->file = &dataFile;
  source->cipher = &cipher;
  source->vector = &vector;
  return source;
}

EncryptedIndex::Source::~Source() {
  if (dirty != 0) wipeBytes({scratch.data(), dirty});
}

std::span<const std::uint8_t> EncryptedIndex::Source::read(std::uint32_t position, std::size_t length) {
  if (position >= lentBase && position - lentBase <= lent.size() && length <= lent.size() - (position - lentBase)) {
    last = lent.subspan(position - lentBase, length);
  } else {
    // The whole blocks that hold the range are deciphered, straight into the
    // scratch buffer.
    const std::size_t room = length + 2 * kCipherBlockSize;
    if (scratch.size() < room) {
      // A larger buffer; the deciphered bytes of the old one are wiped first.
      if (dirty != 0) wipeBytes({scratch.data(), dirty});
      dirty = 0;
      std::vector<std::uint8_t> larger(std::max(room, 2 * scratch.size()));
      scratch.swap(larger);
    }
    const std::size_t contentLength = file->size() - format::kHeaderSize;
    const std::size_t lead = (*cipher)->decipherCovering({file->data() + format::kHeaderSize, contentLength},
                                                         *vector, position, length, scratch);
    dirty = std::max(dirty, std::min(scratch.size(), room));
    last = std::span<const std::uint8_t>(scratch.data() + lead, length);
  }
  lastPosition = position;
  return last;
}

std::string_view EncryptedIndex::keyIn(std::span<const std::uint8_t> record, const IndexEntry& entry) {
  // The key follows its length varint, whatever length that varint was written with.
  std::size_t skip = 1;
  while ((record[skip - 1] & 0x80) != 0 && skip < 10) ++skip;
  return {reinterpret_cast<const char*>(record.data()) + skip, entry.keyLength};
}

bool EncryptedIndex::Source::keyEquals(const IndexEntry& entry, std::string_view key, bool wholeRecord) {
  const auto bytes = read(entry.position, wholeRecord ? entry.recordLength() : entry.headerLength);
  const std::string_view stored = keyIn(bytes, entry);
  return std::memcmp(stored.data(), key.data(), key.size()) == 0;
}

bool EncryptedIndex::Equal::operator()(const Slot& a, const Slot& b) const {
  if (a.hash != b.hash || a.entry.keyLength != b.entry.keyLength) return false;
  const std::string first(keyIn(source->read(a.entry.position, a.entry.headerLength), a.entry));
  return source->keyEquals(b.entry, first, false);
}

bool EncryptedIndex::Equal::operator()(const Slot& a, const Probe& b) const {
  if (a.hash != b.hash || a.entry.keyLength != b.key.size()) return false;
  return source->keyEquals(a.entry, b.key, b.wholeRecord);
}

const IndexEntry* EncryptedIndex::find(std::string_view key) {
  if (slots_.empty() || !source_->usable()) return nullptr;
  auto it = slots_.find(Probe{key, slotKeyHash(key), false});
  return it == slots_.end() ? nullptr : &it->entry;
}

EncryptedIndex::Found EncryptedIndex::findRecord(std::string_view key) {
  Found found;
  if (slots_.empty() || !source_->usable()) return found;
  auto it = slots_.find(Probe{key, slotKeyHash(key), true});
  if (it == slots_.end()) return found;
  found.entry = &it->entry;
  // The comparison that found the slot deciphered its record last.
  const Source& source = *source_;
  found.record = source.lastPosition == it->entry.position && source.last.size() == it->entry.recordLength()
                     ? source.last
                     : record(it->entry);
  return found;
}

std::span<const std::uint8_t> EncryptedIndex::record(const IndexEntry& entry) {
  return source_->read(entry.position, entry.recordLength());
}

void EncryptedIndex::put(std::string_view key, const IndexEntry& entry) {
  const std::uint32_t hash = slotKeyHash(key);
  auto it = slots_.lazy_emplace(Probe{key, hash, false},
                                [&](const auto& construct) { construct(Slot{entry, hash}); });
  const_cast<Slot&>(*it).entry = entry;
}

bool EncryptedIndex::erase(std::string_view key) {
  if (slots_.empty() || !source_->usable()) return false;
  return slots_.erase(Probe{key, slotKeyHash(key), false}) != 0;
}

void EncryptedIndex::lendPlain(std::span<const std::uint8_t> plain, std::size_t base) {
  source_->lent = plain;
  source_->lentBase = base;
}

void EncryptedIndex::endLend() {
  source_->lent = {};
  source_->lentBase = 0;
  source_->last = {};
}

void EncryptedIndex::wipeScratch() {
  Source& source = *source_;
  wipeBytes({source.scratch.data(), source.dirty});
  source.dirty = 0;
}

}  // namespace quorvi::kvstore
