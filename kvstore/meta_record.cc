/*
 * Converts a MetaRecord to and from its fixed byte layout. decodeMetaRecord reads each field at
 * its format offset with the little-endian helpers, and encodeMetaRecord writes the same fields at
 * the same offsets in the same order, so a field added to one must be added to the other.
 */
#include "kvstore/meta_record.h"

#include <algorithm>

namespace quorvi::kvstore {

using namespace format;

MetaRecord decodeMetaRecord(std::span<const std::uint8_t, kMetaRecordSize> bytes) {
  const std::uint8_t* p = bytes.data();
  MetaRecord r;
  r.digest = loadU32(p + kMetaDigestOffset);
  r.version = loadU32(p + kMetaVersionOffset);
  r.sequence = loadU32(p + kMetaSequenceOffset);
  std::copy_n(p + kMetaIvOffset, kMetaIvSize, r.iv.begin());
  r.actualSize = loadU32(p + kMetaActualSizeOffset);
  r.lastConfirmedSize = loadU32(p + kMetaLastConfirmedSizeOffset);
  r.lastConfirmedDigest = loadU32(p + kMetaLastConfirmedDigestOffset);
  // The reserved words sit back to back, 4 bytes each: word i is read at kMetaReservedOffset + 4 *
  // i, so word 2 starts 8 bytes past that offset.
  for (std::size_t i = 0; i < kMetaReservedWords; ++i) r.reserved[i] = loadU32(p + kMetaReservedOffset + 4 * i);
  // flags is the one 64-bit field; loadU64 joins two little-endian words, the low word first.
  r.flags = loadU64(p + kMetaFlagsOffset);
  return r;
}

void encodeMetaRecord(const MetaRecord& r, std::span<std::uint8_t, kMetaRecordSize> out) {
  std::uint8_t* p = out.data();
  storeU32(p + kMetaDigestOffset, r.digest);
  storeU32(p + kMetaVersionOffset, r.version);
  storeU32(p + kMetaSequenceOffset, r.sequence);
  std::copy(r.iv.begin(), r.iv.end(), p + kMetaIvOffset);
  storeU32(p + kMetaActualSizeOffset, r.actualSize);
  storeU32(p + kMetaLastConfirmedSizeOffset, r.lastConfirmedSize);
  storeU32(p + kMetaLastConfirmedDigestOffset, r.lastConfirmedDigest);
  // Same stride as decoding: word i goes to kMetaReservedOffset + 4 * i.
  for (std::size_t i = 0; i < kMetaReservedWords; ++i) storeU32(p + kMetaReservedOffset + 4 * i, r.reserved[i]);
  storeU64(p + kMetaFlagsOffset, r.flags);
}

}  // namespace quorvi::kvstore
