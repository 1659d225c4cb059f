#pragma once
// MetaFile: a store's meta file (one page, kvstore_format.h) and the meta record
// the store works from.
//
// The file holds, at fixed offsets, the 112-byte meta record (the digest and
// length of the data file's content, the sequence of full rewrites, the iv, the
// last confirmed pair, the flags), the write-back mark at 112
// (write_back_copy.h) and, for an encrypted store, the key check at 120 to 147.
// This class is the only code of the store that reads or writes those bytes.
//
// record() is the record in memory: what the store last read from the file or
// committed to it. The file is read through its shared mapping, so that what
// another process committed is seen without a system call (recordBytes,
// sequenceOnDisk, digestOnDisk, writeBackMarked).
//
// A commit (commit) of a new length and digest under the same sequence, iv and
// version writes the digest first, then the length: a reader that sees the new
// length also finds the digest that covers it. Any other commit writes the
// whole record, then the key check.
//
// Key check: made with the cipher the content is written under, for the meta
// iv; zeroed when the store has no key or its stream still runs under the key
// bytes (meta version below 2). A check whose iv is not the meta iv is stale
// and refuses nothing.
//
// Writes to an invalid file (one that could not be opened or mapped) do
// nothing; valid() tells. Not thread-safe: the owning store calls it under its
// mutex and, in multi-process mode, the process lock (exclusive to write).

#include <array>
#include <cstdint>
#include <string>

#include "kvstore/cipher/content_cipher.h"
#include "kvstore/env/env.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"
#include "kvstore/meta_record.h"
#include "kvstore/status.h"

namespace quorvi::kvstore {

class MetaFile {
 public:
  // Opens (creating when missing) and maps the file at `path`; check valid().
  // `identifier` names the store in log lines.
  MetaFile(std::string identifier, std::string path, Env* env);
  MetaFile(const MetaFile&) = delete;
  MetaFile& operator=(const MetaFile&) = delete;

  // Opens and maps the file again when it is not valid; OK when valid after.
  Status open();
  [[nodiscard]] bool valid() const { return file_.valid(); }
  [[nodiscard]] const std::string& path() const { return file_.path(); }
  // The descriptor the process lock is taken on (-1 while not open).
  [[nodiscard]] int descriptor() const { return file_.descriptor(); }
  // Writes the mapping back to disk, waiting when `wait` is set.
  Status flush(bool wait) { return file_.flush(wait); }

  // The record in memory.
  [[nodiscard]] MetaRecord& record() { return record_; }
  [[nodiscard]] const MetaRecord& record() const { return record_; }
  // The record as the file holds it now (zeros when not valid).
  [[nodiscard]] MetaRecord readRecord() const;
  // Takes the file's record as the record in memory.
  void reloadRecord() { record_ = readRecord(); }
  // The record's bytes as the file holds them now, for noticing any change.
  [[nodiscard]] std::array<std::uint8_t, format::kMetaRecordSize> recordBytes() const;
  // The sequence and digest fields as the file holds them now.
  [[nodiscard]] std::uint32_t sequenceOnDisk() const;
  [[nodiscard]] std::uint32_t digestOnDisk() const;

  // Applies a commit of content `size` and `digest` to `meta` (the record in
  // memory, or a copy of it for a write-back copy): a new `iv` when given
  // (raising the version to 2), a new sequence and last confirmed pair with
  // `bumpSequence`, the version this store writes. An `encrypted` store whose
  // stream still runs under its key bytes stays below version 2 until it gets
  // an iv. True when the whole record must be written. Logs a new sequence
  // when `report` is set.
  bool stage(MetaRecord& meta, std::uint32_t size, std::uint32_t digest, const CipherBlock* iv, bool bumpSequence,
             bool encrypted, bool report) const;
  // Stages the commit on record() and writes it; the key check, when the whole
  // record is written, for `keyCipher` (nullptr: the store has no key).
  void commit(std::uint32_t size, std::uint32_t digest, const CipherBlock* iv, bool bumpSequence, bool encrypted,
              const ContentCipher* keyCipher);
  // Writes record() whole, then the key check for `keyCipher`.
  void writeRecord(const ContentCipher* keyCipher);
  // Writes `meta` as the file's record, leaving the key check as it is (the
  // record a write-back copy carries). record() is not changed.
  void writeRecordOnly(const MetaRecord& meta);

  // The write-back mark (write_back_copy.h).
  void setWriteBackMark(bool set);
  [[nodiscard]] bool writeBackMarked() const;

  // Writes the key check for `keyCipher` and the iv of record(), or zeroes it
  // (no key, or a stream under the key bytes).
  void writeKeyCheck(const ContentCipher* keyCipher);
  // True when the file holds a key check made under the iv of record() that
  // `keyCipher` does not give. A store without a usable check, or without a
  // key, is taken as it always was.
  [[nodiscard]] bool keyCheckRefuses(const ContentCipher* keyCipher) const;

 private:
  const std::string identifier_;
  MappedFile file_;
  MetaRecord record_;
};

}  // namespace quorvi::kvstore
