#pragma once
// CipherStream: the enciphering of an encrypted store's content, and the
// state it runs in. The content is one AES-128-CFB stream from the content
// start; the stream starts at the meta iv (at the key bytes below meta
// version 2). A plain store has a CipherStream that is not active() and holds
// no cipher.
//
// It owns the store's cipher (standing where the next append continues the
// stream), the vector the content's stream started with, the cipher a recrypt
// writes under while it runs (which the key check follows), and the
// scratch an appended record is enciphered in. Plain bytes of an encrypted
// store never lie in the shared mapping: write() encodes a record aside and
// puts only its enciphered bytes into the content.
//
// The calls that write or read content serve both kinds of store, so that the
// store's append, write-back and inspection read the same for either: on a
// plain store write() encodes in place, encipherAnew() and takeAnew() leave
// the bytes and the stream as they are, and readable() hands the content back.
//
// Not thread-safe: the owning store calls it under its mutex.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/meta_record.h"
#include "kvstore/record_error.h"
#include "kvstore/record_writer.h"

namespace quorvi::kvstore {

class CipherStream {
 public:
  // A stream under `key` (raw key bytes), starting at the key bytes; none when
  // `key` is missing or empty.
  explicit CipherStream(const std::optional<std::string>& key) {
    if (key && !key->empty()) {
      cipher_.emplace(std::span(reinterpret_cast<const std::uint8_t*>(key->data()), key->size()));
      vector_ = cipher_->keyBytes();
    }
  }
  CipherStream(const CipherStream&) = delete;
  CipherStream& operator=(const CipherStream&) = delete;

  [[nodiscard]] bool active() const { return cipher_.has_value(); }
  // The cipher (active() only), standing where the next append continues.
  [[nodiscard]] ContentCipher& cipher() { return *cipher_; }
  // The cipher slot and the stream's start vector, for the encrypted index,
  // which reads both on every call.
  [[nodiscard]] std::optional<ContentCipher>& slot() { return cipher_; }
  [[nodiscard]] const CipherBlock& vector() const { return vector_; }

  // Whether `key` is the store's key as the cipher reports it back.
  [[nodiscard]] bool hasKey(std::string_view key) const { return cipher_ && cipher_->keyAsReported() == key; }

  // Sets the stream to the content start as `meta` describes it: its iv from
  // meta version 2 on, the key bytes below.
  void resetTo(const MetaRecord& meta) {
    if (!cipher_) return;
    if (meta.version >= format::kMetaVersionIv) {
      restartAt(meta.iv);
    } else {
      cipher_->resetToKey();
      vector_ = cipher_->keyBytes();
    }
  }
  // Starts the stream at `iv` (content about to be written from its start).
  void restartAt(const CipherBlock& iv) {
    if (!cipher_) return;
    cipher_->resetToVector(iv);
    vector_ = iv;
  }
  // Takes `writing`, a cipher of the same key that enciphered new content from
  // its start at `iv`, as the stream.
  void adopt(const ContentCipher& writing, const CipherBlock& iv) {
    if (!cipher_) return;
    *cipher_ = writing;
    vector_ = iv;
  }
  // Notes that the content's stream now starts at `iv` (a full write-back
  // enciphered it with this stream's cipher).
  void restartedAt(const CipherBlock& iv) { vector_ = iv; }

  // Writes a record of `length` bytes, encoded by `encode(RecordWriter&)`,
  // into `content` at `position`. A plain store's record is encoded there
  // directly. An encrypted store's is encoded aside and enciphered continuing
  // the stream, and only its enciphered bytes go into the content. Throws
  // RecordError when it does not fit.
  template <class Encode>
  void write(std::span<std::uint8_t> content, std::size_t position, std::size_t length, Encode&& encode) {
    if (!cipher_) {
      RecordWriter writer(content, position);
      encode(writer);
      return;
    }
    if (length > content.size() - std::min<std::size_t>(position, content.size())) {
      throw RecordError("m_position: " + std::to_string(position) + ", numberOfBytes: " + std::to_string(length) +
                        ", m_size: " + std::to_string(content.size()));
    }
    // The record goes where it falls within the stream's blocks, so that it
    // is enciphered as whole blocks in place.
    const std::size_t lead = cipher_->blockOffset();
    const std::size_t padded = ContentCipher::paddedSize(lead, length);
    if (scratch_.size() < padded) scratch_.resize(padded);
    const auto blocks = std::span<std::uint8_t>(scratch_).first(padded);
    const WipeOnExit wipe{blocks};
    RecordWriter writer(blocks.subspan(lead, length));
    encode(writer);
    cipher_->encipherPadded(blocks, length);
    std::memcpy(content.data() + position, blocks.data() + lead, length);
  }

  // The stream of a content written anew from its start, from encipherAnew()
  // until that content is in place (takeAnew()); empty for a plain store.
  class Anew {
   private:
    friend class CipherStream;
    std::optional<ContentCipher> cipher_;
    CipherBlock vector_{};
  };
  // A content written anew from its start under the store's key: enciphers
  // `bytes` in place with a stream of its own that starts at `iv`. A plain
  // store's bytes stay as they are (`iv` is then nullptr).
  [[nodiscard]] Anew encipherAnew(std::span<std::uint8_t> bytes, const CipherBlock* iv) const {
    Anew anew;
    if (!cipher_ || iv == nullptr) return anew;
    anew.cipher_.emplace(*cipher_);
    anew.cipher_->resetToVector(*iv);
    anew.cipher_->encipher(bytes);
    anew.vector_ = *iv;
    return anew;
  }
  // The content `anew` enciphered is in place: its stream, standing at that
  // content's end, becomes the store's.
  void takeAnew(const Anew& anew) {
    if (anew.cipher_) adopt(*anew.cipher_, anew.vector_);
  }

  // `content` (the start of the content) as records read it: deciphered into
  // `plain` with the stream that starts at `vector`, for an encrypted store;
  // as it is for a plain one.
  [[nodiscard]] std::span<const std::uint8_t> readable(std::span<const std::uint8_t> content, const CipherBlock& vector,
                                                       std::vector<std::uint8_t>& plain) const {
    if (!cipher_) return content;
    CipherState start;
    start.feedback = vector;
    ContentCipher reader = cipher_->copyAt(start);
    plain.resize(content.size());
    reader.decipher(content.data(), plain.data(), content.size());
    return plain;
  }

  // While recrypt rewrites the content: the cipher it writes under (nullptr:
  // none, the key is being removed), which the key check follows.
  void beginRecrypt(const ContentCipher* writing) { recrypt_ = writing; }
  void endRecrypt() { recrypt_.reset(); }
  // The cipher the key check is made with: the recrypt's while one runs, else
  // the store's (nullptr for a plain store).
  [[nodiscard]] const ContentCipher* keyCipher() const {
    return recrypt_ ? *recrypt_ : (cipher_ ? &*cipher_ : nullptr);
  }
  // After a recrypt: the store is enciphered under `next` from its key bytes
  // on (the load that follows sets the stream to the meta iv), or not at all.
  void replace(ContentCipher next) {
    cipher_ = std::move(next);
    vector_ = cipher_->keyBytes();
  }
  void remove() { cipher_.reset(); }

 private:
  std::optional<ContentCipher> cipher_;
  CipherBlock vector_{};
  std::optional<const ContentCipher*> recrypt_;
  std::vector<std::uint8_t> scratch_;  // a record being enciphered into the content
};

}  // namespace quorvi::kvstore
