#pragma once
// EncryptedIndexEntry: a live key of an encrypted store. Short values are kept
// deciphered in memory; longer ones stay in the file and are found through the
// record's position and the cipher state at its first byte, so that a copy of
// the cipher can decipher the record without moving the store's own cipher.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/kvstore_format.h"

namespace quorvi::kvstore {

struct EncryptedIndexEntry {
  bool memoryHeld = true;
  // Memory-held: the value bytes (V bytes of the record), deciphered. Short
  // values live inline in the string.
  std::string value;
  // Offset-held: where the record lies and how to decipher it.
  std::uint32_t position = 0;      // first byte of the record, from the content start
  std::uint16_t prefixLength = 0;  // the key-length and value-length varints together
  std::uint16_t keyLength = 0;
  std::uint32_t valueLength = 0;
  CipherState state;               // cipher state at the record's first byte

  // The full record length of an offset-held entry.
  [[nodiscard]] std::size_t recordLength() const {
    return std::size_t{prefixLength} + keyLength + valueLength;
  }
};

// Values whose stored length is at most this are memory-held.
[[nodiscard]] inline bool isMemoryHeld(std::size_t valueLength) {
  return valueLength <= format::kMemoryHeldLimit;
}

}  // namespace quorvi::kvstore
