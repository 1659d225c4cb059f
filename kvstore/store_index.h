#pragma once
// StoreIndex: the one key index a store works through, in front of the index
// of a plain store (ContentIndex) and the one of an encrypted store
// (EncryptedIndex). Which of the two serves follows the store's cipher, read
// on every call: the plain one while `cipher` is empty, the encrypted one
// while it holds a cipher. The other stays empty.
//
// Records are handed out as their key and stored value bytes (an expire stamp
// included): views into the mapping for a plain store, into the encrypted
// index's scratch for an encrypted one, valid until the next call on the
// index. wipe() zeroes what was deciphered; the store calls it at the end of
// every operation (Wipe).
//
// The write-back and the decoding of content work on one kind of content and
// reach its index through plain() and encrypted().
//
// The contracts of both indexes (content_index.h, encrypted_index.h) hold:
// an entry is put after its record is in the content, and content is only
// replaced by content holding the same keys for the entries left.
//
// Not thread-safe: the owning store serialises use under its mutex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/content_index.h"
#include "kvstore/encrypted_index.h"
#include "kvstore/index_entry.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"

namespace quorvi::kvstore {

class StoreIndex {
 public:
  // `dataFile`, `cipher` and `vector` (the vector the content's stream starts
  // with) must outlive the index; the cipher and the vector may change
  // between calls.
  StoreIndex(const MappedFile& dataFile, std::optional<ContentCipher>& cipher, const CipherBlock& vector)
      : dataFile_(&dataFile), cipher_(&cipher), plain_(dataFile), encrypted_(dataFile, cipher, vector) {}
  StoreIndex(const StoreIndex&) = delete;
  StoreIndex& operator=(const StoreIndex&) = delete;

  // One record of the index.
  struct Record {
    std::string_view key;
    std::span<const std::uint8_t> value;  // the stored value bytes, stamp included
    const IndexEntry* entry = nullptr;
  };

  [[nodiscard]] std::size_t size() const { return encrypting() ? encrypted_.size() : plain_.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] bool contains(std::string_view key) {
    return encrypting() ? encrypted_.contains(key) : plain_.contains(key);
  }
  // The stored value bytes of `key` (stamp included), or nothing. The key is
  // not read back from the mapping: the index found it.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> findValue(std::string_view key) {
    if (encrypting()) {
      const EncryptedIndex::Found found = encrypted_.findRecord(key);
      if (found.entry == nullptr) return std::nullopt;
      return EncryptedIndex::valueIn(found.record, *found.entry);
    }
    const IndexEntry* entry = plain_.find(key);
    if (entry == nullptr) return std::nullopt;
    return plainValue(*entry);
  }
  // Records `entry` for `key`, whose record is in the content.
  void put(std::string_view key, const IndexEntry& entry) {
    if (encrypting()) {
      encrypted_.put(key, entry);
    } else {
      plain_.put(key, entry);
    }
  }
  // Removes the entry of `key`; false when there was none.
  bool erase(std::string_view key) { return encrypting() ? encrypted_.erase(key) : plain_.erase(key); }
  // Empties both indexes.
  void clear() {
    plain_.clear();
    encrypted_.clear();
  }
  // Calls `fn(const Record&)` for every record, in no particular order.
  template <class Fn>
  void forEachRecord(Fn&& fn) {
    if (encrypting()) {
      encrypted_.forEach([&](const IndexEntry& entry) {
        const auto record = encrypted_.record(entry);
        fn(Record{EncryptedIndex::keyIn(record, entry), EncryptedIndex::valueIn(record, entry), &entry});
      });
    } else {
      plain_.forEach([&](const IndexEntry& entry) { fn(Record{plain_.keyOf(entry), plainValue(entry), &entry}); });
    }
  }
  // Removes every entry whose stored value bytes `pred(span)` takes.
  template <class Pred>
  void eraseIfValue(Pred&& pred) {
    if (encrypting()) {
      encrypted_.eraseIf([&](const IndexEntry& entry) {
        return pred(EncryptedIndex::valueIn(encrypted_.record(entry), entry));
      });
    } else {
      plain_.eraseIf([&](const IndexEntry& entry) { return pred(plainValue(entry)); });
    }
  }
  // Zeroes what the encrypted index deciphered.
  void wipe() { encrypted_.wipe(); }

  [[nodiscard]] ContentIndex& plain() { return plain_; }
  [[nodiscard]] const ContentIndex& plain() const { return plain_; }
  [[nodiscard]] EncryptedIndex& encrypted() { return encrypted_; }
  [[nodiscard]] const EncryptedIndex& encrypted() const { return encrypted_; }

  // Zeroes what was deciphered when an operation ends.
  struct Wipe {
    StoreIndex& index;
    ~Wipe() { index.wipe(); }
  };

 private:
  [[nodiscard]] bool encrypting() const { return cipher_->has_value(); }
  [[nodiscard]] std::span<const std::uint8_t> plainValue(const IndexEntry& entry) const {
    return {dataFile_->data() + format::kHeaderSize + entry.valueOffset(), entry.valueLength};
  }

  const MappedFile* dataFile_;
  const std::optional<ContentCipher>* cipher_;
  ContentIndex plain_;
  EncryptedIndex encrypted_;
};

}  // namespace quorvi::kvstore
