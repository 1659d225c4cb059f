#pragma once
// What the writer and the reader of a store's two files share: offsets, sizes and
// the ranges of the size holder. docs/kvstore-format.md describes both files byte
// by byte.
//
// Data file (little-endian, a whole number of pages long):
//
//   +--------------------+--------------------------------------+-----------+
//   | actual size (u32)  | content: size holder, record, ...    | slack     |
//   +--------------------+--------------------------------------+-----------+
//   0                    4                          4 + actual size    file size
//
//   record := varint K, K key bytes, varint V, V value bytes (V == 0: deletion)
//
// Meta file (one page; the first 112 bytes are the meta record, then the
// write-back mark u32 of write_back_copy.h, then at 120 the key check of an
// encrypted store, the rest zero):
//
//   0 digest u32 | 4 version u32 | 8 sequence u32 | 12 iv[16] | 28 actual size u32
//   32 last confirmed size u32 | 36 last confirmed digest u32 | 40 reserved u32[16]
//   104 flags u64

#include <cstddef>
#include <cstdint>

// The files' names: store_naming.h.
#include "kvstore/store_naming.h"

namespace quorvi::kvstore::format {

// Data file.
inline constexpr std::size_t kActualSizeOffset = 0;
inline constexpr std::size_t kHeaderSize = 4;  // content starts here

// Meta file.
inline constexpr std::size_t kMetaRecordSize = 112;
inline constexpr std::size_t kMetaDigestOffset = 0;
inline constexpr std::size_t kMetaVersionOffset = 4;
inline constexpr std::size_t kMetaSequenceOffset = 8;
inline constexpr std::size_t kMetaIvOffset = 12;
inline constexpr std::size_t kMetaIvSize = 16;
inline constexpr std::size_t kMetaActualSizeOffset = 28;
inline constexpr std::size_t kMetaLastConfirmedSizeOffset = 32;
inline constexpr std::size_t kMetaLastConfirmedDigestOffset = 36;
inline constexpr std::size_t kMetaReservedOffset = 40;
inline constexpr std::size_t kMetaReservedWords = 16;
inline constexpr std::size_t kMetaFlagsOffset = 104;

// Meta versions: what each one makes meaningful.
inline constexpr std::uint32_t kMetaVersionSequence = 1;
inline constexpr std::uint32_t kMetaVersionIv = 2;
inline constexpr std::uint32_t kMetaVersionActualSize = 3;
inline constexpr std::uint32_t kMetaVersionFlags = 4;
inline constexpr std::uint32_t kMetaVersionLatest = 5;  // treated like 4; 6 and up are reset
inline constexpr std::uint32_t kMetaVersionWritten = 4;

// Key check of an encrypted store, after the meta record where readers of the
// plain format never look: magic, the iv it was made under, and the first 8
// bytes of AES-128(key, iv XOR kKeyCheckConstant). It counts only while its iv
// equals the meta iv; docs/kvstore-format.md has the rules.
inline constexpr std::size_t kKeyCheckOffset = 120;
inline constexpr std::uint32_t kKeyCheckMagic = 0x31434b51;  // "QKC1"
inline constexpr std::size_t kKeyCheckIvOffset = kKeyCheckOffset + 4;
inline constexpr std::size_t kKeyCheckValueOffset = kKeyCheckIvOffset + kMetaIvSize;
inline constexpr std::size_t kKeyCheckValueSize = 8;
inline constexpr std::size_t kKeyCheckEnd = kKeyCheckValueOffset + kKeyCheckValueSize;  // 148
inline constexpr char kKeyCheckConstant[17] = "quorvi key check";

// Flags word.
inline constexpr std::uint64_t kFlagExpiryEnabled = 1;

// Every value written while expiry is on ends with a u32 expire stamp (0 = never).
inline constexpr std::size_t kExpireStampSize = 4;

// Size holder: the varint of n bytes takes a value in [lower(n), upper(n)).
inline constexpr std::uint64_t kSizeHolderLower[6] = {0, 0, 128, 16384, 2097152, 268435456};
inline constexpr std::uint64_t kSizeHolderUpper[6] = {0, 128, 16384, 2097152, 268435456, 4294967296};
inline constexpr std::size_t kPlainSizeHolderLength = 4;

// A full write-back of an encrypted store moves the records of values longer
// than this as runs and encodes the others anew behind them.
inline constexpr std::size_t kShortValueLimit = 256;

}  // namespace quorvi::kvstore::format
