#pragma once
// EncryptedIndex: the key index of an encrypted store. Like the plain store's
// ContentIndex, a slot holds only the record's IndexEntry (12 bytes) and a
// 32-bit hash of the key: keys and values stay in the mapped content,
// enciphered, and are deciphered from there when an operation needs them. The
// content is one CFB stream from the content start, and in CFB the register of
// a block is the enciphered block before it, so any record deciphers on its
// own (ContentCipher::decipherRange): a 45-byte record is three or four AES
// blocks run side by side, and no entry needs a cipher state.
//
// A lookup deciphers a record only for a slot whose 32-bit hash and key length
// both match the probe, which apart from rare hash collisions is the key's own
// slot; findRecord() deciphers the whole record there at once, so a read
// deciphers its record once.
//
// Deciphered bytes go to one scratch buffer the index owns. Views of it
// (record(), findRecord()) stay valid until the next call on the index;
// wipe() zeroes what was deciphered, and the owner calls it at the end of
// every operation, so that no deciphered key or value outlives it.
//
// Contract with the owner, as for ContentIndex:
// - An entry's record lies, enciphered, in the data file's content under the
//   stream that starts with `vector` whenever the index compares keys: put()
//   comes after the record is enciphered, and content is only replaced by
//   content that holds the same keys for the entries left in the index (a
//   write-back renumbers the entries, then installs the rebuilt content and
//   its vector before the next call).
// - The data file may be remapped at any time; while it has no mapping, or the
//   store has no cipher, lookups find nothing.
// - While content is decoded, the owner may lend the index the deciphered bytes
//   (lendPlain), which it then reads keys from instead of deciphering them.
//
// Not thread-safe: the owning store serialises use under its mutex.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kvstore/cipher/content_cipher.h"
#include "kvstore/index_entry.h"
#include "kvstore/key_index.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"

namespace quorvi::kvstore {

// Whether a full write-back of an encrypted store encodes a value's record
// anew behind the moved runs (a short value) rather than moving it with them
// (a long one). The split keeps the layout such write-backs have always
// produced, size holder length included.
[[nodiscard]] inline bool isShortValue(std::size_t valueLength) {
  return valueLength <= format::kShortValueLimit;
}

class EncryptedIndex {
 public:
  // `dataFile` holds the content (from byte 4, after the actual-size header),
  // enciphered by `cipher`'s key as one stream that starts at the content
  // start with `vector`. All three must outlive the index; the cipher and
  // the vector may change between calls as the contract above allows.
  EncryptedIndex(const MappedFile& dataFile, std::optional<ContentCipher>& cipher, const CipherBlock& vector);

  EncryptedIndex(EncryptedIndex&&) = default;
  EncryptedIndex& operator=(EncryptedIndex&&) = default;

  // The entry of `key`, or null.
  [[nodiscard]] const IndexEntry* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) { return find(key) != nullptr; }

  // The entry of `key` and its whole record deciphered (a view valid until the
  // next call), or a null entry.
  struct Found {
    const IndexEntry* entry = nullptr;
    std::span<const std::uint8_t> record;
  };
  [[nodiscard]] Found findRecord(std::string_view key);

  // The deciphered record of an entry of this index (a view valid until the
  // next call), and the key and value within such a record.
  [[nodiscard]] std::span<const std::uint8_t> record(const IndexEntry& entry);
  [[nodiscard]] static std::string_view keyIn(std::span<const std::uint8_t> record, const IndexEntry& entry);
  [[nodiscard]] static std::span<const std::uint8_t> valueIn(std::span<const std::uint8_t> record,
                                                             const IndexEntry& entry) {
    return record.subspan(entry.headerLength, entry.valueLength);
  }

  // Records `entry` for `key`, the key of the enciphered record it points at,
  // replacing the key's previous entry.
  void put(std::string_view key, const IndexEntry& entry);

  // Removes the entry of `key`; false when there was none.
  bool erase(std::string_view key);

  // Removes every entry for which `pred(const IndexEntry&)` is true; `pred`
  // may call record().
  template <class Pred>
  void eraseIf(Pred&& pred) {
    absl::erase_if(slots_, [&pred](const Slot& slot) { return pred(slot.entry); });
  }

  // Calls `fn(IndexEntry&)` for every entry, in no particular order. `fn` may
  // change positions and lengths but not make an entry describe another key,
  // and may call record().
  template <class Fn>
  void forEach(Fn&& fn) {
    for (const Slot& slot : slots_) fn(const_cast<IndexEntry&>(slot.entry));
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    for (const Slot& slot : slots_) fn(slot.entry);
  }

  // Lends the deciphered content bytes [base, base + plain.size()): keys of
  // records that lie inside are read there until endLend(). The bytes must
  // stay in place until then.
  void lendPlain(std::span<const std::uint8_t> plain, std::size_t base);
  void endLend();

  // Zeroes the deciphered bytes the scratch buffer holds (nothing to do, and
  // inline, when nothing was deciphered since the last wipe).
  void wipe() {
    if (source_->dirty != 0) wipeScratch();
  }

  void clear() { slots_.clear(); }
  void reserve(std::size_t count) { slots_.reserve(count); }
  [[nodiscard]] std::size_t size() const { return slots_.size(); }
  [[nodiscard]] bool empty() const { return slots_.empty(); }

 private:
  struct Slot {
    IndexEntry entry;
    std::uint32_t hash = 0;  // slotKeyHash() of the entry's key
  };
  // A key looked up; `wholeRecord` deciphers the record with its value when the
  // slot matches, for the read that follows.
  struct Probe {
    std::string_view key;
    std::uint32_t hash;
    bool wholeRecord = false;
  };
  // Where keys are read from. On the heap, so that its address survives moves
  // of the index (the table's equality keeps a pointer to it).
  struct Source {
    const MappedFile* file = nullptr;
    std::optional<ContentCipher>* cipher = nullptr;
    const CipherBlock* vector = nullptr;
    std::span<const std::uint8_t> lent;
    std::size_t lentBase = 0;
    std::vector<std::uint8_t> scratch;
    std::size_t dirty = 0;  // scratch bytes written since the last wipe
    // What the last read() returned.
    std::uint32_t lastPosition = 0;
    std::span<const std::uint8_t> last;

    ~Source();
    [[nodiscard]] bool usable() const { return file->data() != nullptr && cipher->has_value(); }
    // Content bytes [position, position + length), deciphered.
    std::span<const std::uint8_t> read(std::uint32_t position, std::size_t length);
    [[nodiscard]] bool keyEquals(const IndexEntry& entry, std::string_view key, bool wholeRecord);
  };
  struct Equal {
    using is_transparent = void;
    Source* source;
    bool operator()(const Slot& a, const Slot& b) const;
    bool operator()(const Slot& a, const Probe& b) const;
    bool operator()(const Probe& a, const Slot& b) const { return (*this)(b, a); }
  };
  using Set = absl::flat_hash_set<Slot, SlotHash, Equal>;

  void wipeScratch();
  static std::unique_ptr<Source> makeSource(const MappedFile& dataFile, std::optional<ContentCipher>& cipher,
                                            const CipherBlock& vector);

  std::unique_ptr<Source> source_;
  Set slots_;
};

// The bytes of enciphered content deciphered at a time when a load decodes
// it: small enough that the deciphered bytes are still in cache when the
// records in them are indexed.
inline constexpr std::size_t kDecodeWindow = 64 * 1024;

// Decodes the records of the enciphered `content` (content bytes 0 to the
// actual size) into `index`, as the plain walk does: after the size holder
// from the content start (`atStart`), from `start` otherwise. `cipher` stands
// at `start` of the stream and is left at the content end. The content is
// deciphered in order through one reused window of kDecodeWindow bytes (a
// record header cut by the window's end is carried over to the next one; the
// rest of a value longer than the window is passed over as it is
// deciphered), which is wiped before it is freed; the window is lent to the
// index while its records are indexed.
//
// True when every record decoded. False at the first record that does not
// decode: the records before it are in the index, the cipher stands somewhere
// past it, and the caller decodes the range again the thorough way to report
// what failed. Errors of the cipher and the index propagate.
[[nodiscard]] bool decodeThroughWindow(EncryptedIndex& index, ContentCipher& cipher,
                                       std::span<const std::uint8_t> content, std::size_t start, bool atStart);

}  // namespace quorvi::kvstore
