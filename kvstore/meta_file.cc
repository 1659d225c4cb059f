#include "kvstore/meta_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>

#include "kvstore/kv_log.h"
#include "kvstore/write_back_copy.h"

namespace quorvi::kvstore {

namespace {

// The first 8 bytes of AES-128(key, iv XOR the check constant): the first
// key-stream block of a stream that starts at that vector. The content's own
// stream starts at the iv itself, so the check gives away none of it.
std::array<std::uint8_t, format::kKeyCheckValueSize> keyCheckValue(const ContentCipher& cipher,
                                                                   const CipherBlock& iv) {
  CipherBlock vector;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    vector[i] = static_cast<std::uint8_t>(iv[i] ^ static_cast<std::uint8_t>(format::kKeyCheckConstant[i]));
  }
  ContentCipher probe = cipher.copyAt(CipherState{});
  probe.resetToVector(vector);
  CipherBlock block{};
  probe.encipher(block);
  std::array<std::uint8_t, format::kKeyCheckValueSize> value;
  std::copy_n(block.begin(), value.size(), value.begin());
  wipeBytes(block);
  return value;
}

}  // namespace

MetaFile::MetaFile(std::string identifier, std::string path, Env* env)
    : identifier_(std::move(identifier)), file_(std::move(path), 0, env) {
  record_.version = 1;
}

Status MetaFile::open() {
  if (file_.valid()) return Status::OK();
  return file_.reload(0);
}

MetaRecord MetaFile::readRecord() const {
  if (!file_.valid()) return MetaRecord{};
  return decodeMetaRecord(file_.bytes().first<format::kMetaRecordSize>());
}

std::array<std::uint8_t, format::kMetaRecordSize> MetaFile::recordBytes() const {
  std::array<std::uint8_t, format::kMetaRecordSize> bytes{};
  if (file_.valid()) std::memcpy(bytes.data(), file_.data(), bytes.size());
  return bytes;
}

std::uint32_t MetaFile::sequenceOnDisk() const {
  return file_.valid() ? loadU32(file_.data() + format::kMetaSequenceOffset) : 0;
}

std::uint32_t MetaFile::digestOnDisk() const {
  return file_.valid() ? loadU32(file_.data() + format::kMetaDigestOffset) : 0;
}

bool MetaFile::stage(MetaRecord& meta, std::uint32_t size, std::uint32_t digest, const CipherBlock* iv,
                     bool bumpSequence, bool encrypted, bool report) const {
  meta.actualSize = size;
  meta.digest = digest;
  bool fullWrite = meta.version == 0;
  if (meta.version == 0) meta.version = format::kMetaVersionSequence;
  // An encrypted store below version 2 streams under its key bytes. Raising its
  // version without a vector would make readers take the empty iv field as the
  // vector, and storing the key bytes there would put the key in the clear: it
  // stays below 2 until a full rewrite gives it a fresh vector.
  const bool keyVector = encrypted && iv == nullptr && meta.version < format::kMetaVersionIv;
  if (iv != nullptr) {
    meta.iv = *iv;
    fullWrite = true;
    if (meta.version < format::kMetaVersionIv) meta.version = format::kMetaVersionIv;
  }
  if (bumpSequence) {
    ++meta.sequence;
    meta.lastConfirmedSize = size;
    meta.lastConfirmedDigest = digest;
    if (!keyVector && meta.version < format::kMetaVersionActualSize) {
      meta.version = format::kMetaVersionActualSize;
    }
    fullWrite = true;
    if (report) {
      KV_LOG_INFO("[%s] increase sequence to %u, crc %u, actualSize %u", identifier_.c_str(), meta.sequence, digest,
                  size);
    }
  }
  if (!keyVector && meta.version <= format::kMetaVersionActualSize) {
    meta.flags = 0;
    meta.version = format::kMetaVersionWritten;
    fullWrite = true;
  }
  return fullWrite;
}

void MetaFile::commit(std::uint32_t size, std::uint32_t digest, const CipherBlock* iv, bool bumpSequence,
                      bool encrypted, const ContentCipher* keyCipher) {
  if (!file_.valid()) return;
  // An append's commit (no new vector or sequence, a record already at a
  // version this store writes) changes the length and the digest alone, as
  // stage() would: it skips stage().
  const bool lengthOnly = iv == nullptr && !bumpSequence && record_.version > format::kMetaVersionActualSize;
  if (lengthOnly) {
    record_.actualSize = size;
    record_.digest = digest;
  } else if (stage(record_, size, digest, iv, bumpSequence, encrypted, true)) {
    writeRecord(keyCipher);
    return;
  }
  // Digest first, then the length: a reader that sees the new length also
  // finds the digest that covers it.
  storeU32(file_.data() + format::kMetaDigestOffset, digest);
  storeU32(file_.data() + format::kMetaActualSizeOffset, size);
}

void MetaFile::writeRecord(const ContentCipher* keyCipher) {
  if (!file_.valid()) return;
  encodeMetaRecord(record_, file_.bytes().first<format::kMetaRecordSize>());
  writeKeyCheck(keyCipher);
}

void MetaFile::writeRecordOnly(const MetaRecord& meta) {
  if (!file_.valid()) return;
  encodeMetaRecord(meta, file_.bytes().first<format::kMetaRecordSize>());
}

void MetaFile::setWriteBackMark(bool set) {
  if (file_.valid() && file_.size() >= kWriteBackMarkerOffset + 4) {
    storeU32(file_.data() + kWriteBackMarkerOffset, set ? 1 : 0);
  }
}

bool MetaFile::writeBackMarked() const {
  return file_.valid() && file_.size() >= kWriteBackMarkerOffset + 4 &&
         loadU32(file_.data() + kWriteBackMarkerOffset) != 0;
}

void MetaFile::writeKeyCheck(const ContentCipher* keyCipher) {
  if (!file_.valid() || file_.size() < format::kKeyCheckEnd) return;
  std::uint8_t* p = file_.data();
  // The check is made aside first (iv and value, the bytes after the magic);
  // a check that cannot be made is none rather than a wrong one: readers then
  // take the key as given.
  std::array<std::uint8_t, format::kKeyCheckEnd - format::kKeyCheckIvOffset> check{};
  bool made = keyCipher != nullptr && record_.version >= format::kMetaVersionIv;
  if (made) {
    std::copy(record_.iv.begin(), record_.iv.end(), check.begin());
    try {
      const auto value = keyCheckValue(*keyCipher, record_.iv);
      std::copy(value.begin(), value.end(), check.begin() + format::kMetaIvSize);
    } catch (const std::exception& e) {
      KV_LOG_ERROR("[%s] no key check written: %s", identifier_.c_str(), e.what());
      made = false;
      check.fill(0);
    }
  }
  // A process killed at any instruction of this must leave the check before,
  // no check, or the check after. The check counts only with its magic, so
  // the magic goes first and comes back last: the meta record above already
  // names the new iv, and the old magic over a new iv beside an old value
  // would refuse the very key the content is written under.
  storeU32(p + format::kKeyCheckOffset, 0);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::copy(check.begin(), check.end(), p + format::kKeyCheckIvOffset);
  if (!made) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  storeU32(p + format::kKeyCheckOffset, format::kKeyCheckMagic);
}

bool MetaFile::keyCheckRefuses(const ContentCipher* keyCipher) const {
  if (keyCipher == nullptr || !file_.valid() || file_.size() < format::kKeyCheckEnd) return false;
  if (record_.version < format::kMetaVersionIv) return false;
  const std::uint8_t* p = file_.data();
  if (loadU32(p + format::kKeyCheckOffset) != format::kKeyCheckMagic) return false;
  // A check made under another iv is stale: a writer that does not keep the
  // check rewrote the content (or finished a write-back) since.
  if (!std::equal(record_.iv.begin(), record_.iv.end(), p + format::kKeyCheckIvOffset)) return false;
  try {
    const auto value = keyCheckValue(*keyCipher, record_.iv);
    return !std::equal(value.begin(), value.end(), p + format::kKeyCheckValueOffset);
  } catch (const std::exception& e) {
    KV_LOG_ERROR("[%s] key check not computed: %s", identifier_.c_str(), e.what());
    return false;
  }
}

}  // namespace quorvi::kvstore
