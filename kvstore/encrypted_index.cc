/*
 * Implements EncryptedIndex as a hash set of slots whose equality deciphers stored keys through a
 * heap-held Source, plus the windowed decode that fills the set at load. Source::read serves a
 * range from lent plaintext when it lies wholly inside it; otherwise it deciphers the covering
 * blocks into the scratch buffer and tracks how much of it is dirty, so that wipe can zero exactly
 * that. Lookups build a Probe. findRecord reuses the bytes that the matching comparison already
 * deciphered. decodeThroughWindow deciphers the content in order, lends each window to the index,
 * and puts or erases one entry per record.
 */
#include "kvstore/encrypted_index.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kvstore/record_reader.h"

namespace quorvi::kvstore {

// Equal receives source_'s raw pointer, which works because source_ is declared, and so
// constructed, before slots_.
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

// Zeroes the deciphered bytes still in scratch before the vector frees them.
EncryptedIndex::Source::~Source() {
  if (dirty != 0) wipeBytes({scratch.data(), dirty});
}

std::span<const std::uint8_t> EncryptedIndex::Source::read(std::uint32_t position, std::size_t length) {
  // Tests that the range lies wholly inside the lent bytes; each subtraction comes after a test
  // that rules out its underflow. E.g. lentBase 100, 50 bytes lent: position 140 with length 10 is
  // served from lent, but length 11 is deciphered.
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
      // Grows to at least twice the old size, so a run of slightly longer records does not
      // reallocate each time.
      std::vector<std::uint8_t> larger(std::max(room, 2 * scratch.size()));
      scratch.swap(larger);
    }
    const std::size_t contentLength = file->size() - format::kHeaderSize;
    // lead is where byte `position` landed in scratch, so the view returned starts there.
    const std::size_t lead = (*cipher)->decipherCovering({file->data() + format::kHeaderSize, contentLength},
                                                         *vector, position, length, scratch);
    // dirty is a high-water mark that never exceeds the buffer, so a wipe covers every byte any
    // read wrote.
    dirty = std::max(dirty, std::min(scratch.size(), room));
    last = std::span<const std::uint8_t>(scratch.data() + lead, length);
  }
  // Recorded so findRecord can tell whether the last read already covers a whole record.
  lastPosition = position;
  return last;
}

// The loop counts the varint's bytes: each byte with its top bit set has another after it, up to
// 10. E.g. key length 200 is written 0xC8 0x01, giving skip 2.
std::string_view EncryptedIndex::keyIn(std::span<const std::uint8_t> record, const IndexEntry& entry) {
  // The key follows its length varint, whatever length that varint was written with.
  std::size_t skip = 1;
  while ((record[skip - 1] & 0x80) != 0 && skip < 10) ++skip;
  return {reinterpret_cast<const char*>(record.data()) + skip, entry.keyLength};
}

// Callers match key lengths first, so comparing key.size() bytes compares the whole key. With
// wholeRecord the value is deciphered too and left in `last`.
bool EncryptedIndex::Source::keyEquals(const IndexEntry& entry, std::string_view key, bool wholeRecord) {
  const auto bytes = read(entry.position, wholeRecord ? entry.recordLength() : entry.headerLength);
  const std::string_view stored = keyIn(bytes, entry);
  return std::memcmp(stored.data(), key.data(), key.size()) == 0;
}

bool EncryptedIndex::Equal::operator()(const Slot& a, const Slot& b) const {
  if (a.hash != b.hash || a.entry.keyLength != b.entry.keyLength) return false;
  // The first key is copied because reading the second record reuses the scratch buffer, which
  // would change the bytes under a view.
  const std::string first(keyIn(source->read(a.entry.position, a.entry.headerLength), a.entry));
  return source->keyEquals(b.entry, first, false);
}

bool EncryptedIndex::Equal::operator()(const Slot& a, const Probe& b) const {
  // Hash and length are compared first, so a record is deciphered only for a likely match.
  if (a.hash != b.hash || a.entry.keyLength != b.key.size()) return false;
  return source->keyEquals(a.entry, b.key, b.wholeRecord);
}

const IndexEntry* EncryptedIndex::find(std::string_view key) {
  // With no mapping or no cipher nothing can be compared, so nothing is found.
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
  // The slot's key was compared with the whole record deciphered, so `last` normally holds exactly
  // that record; otherwise it is read again.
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
  // Constructs a slot only when the key is absent.
  auto it = slots_.lazy_emplace(Probe{key, hash, false},
                                [&](const auto& construct) { construct(Slot{entry, hash}); });
  // The entry is then overwritten either way; the key and its hash are unchanged, so the slot
  // keeps its place in the table.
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
  // `last` may point into the lent bytes, so it is cleared with them.
  source_->last = {};
}

void EncryptedIndex::wipeScratch() {
  Source& source = *source_;
  // Only the prefix written since the last wipe is zeroed.
  wipeBytes({source.scratch.data(), source.dirty});
  source.dirty = 0;
}

bool decodeThroughWindow(EncryptedIndex& index, ContentCipher& cipher, std::span<const std::uint8_t> content,
                         std::size_t start, bool atStart) {
  const std::size_t end = content.size();
  // A start past the content end fails before anything is deciphered.
  if (start > end) return false;
  // Room for one window and a header carried over from the one before: a
  // header that decodes takes at most kMaxHeaderLength bytes, so one that
  // still fails with that many at hand is malformed, and less is carried.
  std::vector<std::uint8_t> window(kDecodeWindow + kMaxHeaderLength);
  const WipeOnExit wipeWindow(window);
  // Its destructor ends the lend and wipes the index's scratch on every exit: a return of false,
  // the end, or a propagating exception.
  struct Unlend {
    EncryptedIndex& index;
    ~Unlend() {
      index.endLend();
      index.wipe();
    }
  } unlend{index};
  std::size_t next = start;  // the next enciphered byte to decipher
  std::size_t base = start;  // the content position of window[0]
  std::size_t held = 0;      // deciphered bytes in the window
  std::size_t skip = 0;      // bytes of a long value still to pass over
  bool holder = atStart;     // the size holder is still to be read
  while (next < end) {
    const std::size_t chunk = std::min(kDecodeWindow, end - next);
    // The stream is deciphered strictly in order, appended after any bytes carried over from the
    // window before.
    cipher.decipher(content.data() + next, window.data() + held, chunk);
    next += chunk;
    held += chunk;
    const bool last = next == end;
    std::size_t at = 0;
    if (skip > 0) {
      // Nothing was carried: the window starts inside the value.
      at = std::min(skip, held);
      skip -= at;
      // The whole chunk lies inside the value, so it is dropped and the next chunk starts fresh.
      if (skip > 0) {
        base = next;
        held = 0;
        continue;
      }
    }
    // Keys of records in this window are read from the plaintext here instead of being deciphered
    // again.
    index.lendPlain({window.data(), held}, base);
    bool carry = false;
    while (at < held) {
      const std::span<const std::uint8_t> rest(window.data() + at, held - at);
      RecordReader reader(rest);
      std::string_view key;
      std::int32_t length = 0;
      try {
        if (holder) {
          (void)reader.readVarint32();
        } else {
          key = reader.readText();
          if (!key.empty()) length = reader.readVarint32();
        }
      } catch (const RecordError&) {
        // A failure with kMaxHeaderLength bytes at hand, or at the content's end, is a malformed
        // header; a shorter remainder was cut by the window.
        if (last || rest.size() >= kMaxHeaderLength) return false;
        carry = true;  // cut by the window's end
        break;
      }
      const std::size_t header = reader.position();
      // The size holder, or a record with an empty key, consumes only what was read and indexes
      // nothing.
      if (holder || key.empty()) {
        holder = false;
        at += header;
        continue;
      }
      const std::size_t position = base + at;
      // The value must fit in the content left after its header. E.g. end 1000, position 900,
      // header 5: a length above 95 fails.
      if (length < 0 || header > kMaxHeaderLength || key.size() > kMaxHeaderLength ||
          static_cast<std::size_t>(length) > end - position - header) {
        return false;
      }
      IndexEntry entry;
      entry.headerLength = static_cast<std::uint16_t>(header);
      entry.keyLength = static_cast<std::uint16_t>(key.size());
      entry.valueLength = static_cast<std::uint32_t>(length);
      entry.position = static_cast<std::uint32_t>(position);
      // A record with a zero-length value removes the key.
      if (length == 0) {
        index.erase(key);
      } else {
        index.put(key, entry);
      }
      const std::size_t recordEnd = at + header + static_cast<std::size_t>(length);
      if (recordEnd > held) {
        // The value goes on past the window: the rest is passed over.
        skip = recordEnd - held;
        at = held;
        break;
      }
      at = recordEnd;
    }
    // Moves the unread tail to the window's front. E.g. held 65536 and at 65530: six bytes move,
    // and base advances by 65530.
    if (carry) {
      std::memmove(window.data(), window.data() + at, held - at);
      base += at;
      held -= at;
    } else {
      base = next;
      held = 0;
    }
  }
  // False when the size holder was expected but the content ended before it.
  return !holder;
}

}  // namespace quorvi::kvstore
