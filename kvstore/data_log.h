#pragma once
// DataLog: a store's data file (kvstore_format.h) as a log of records: the
// mapping, the content's length (its actual size) and the running digest of
// the content up to that length.
//
// The file is a u32 header (the content length as the file records it) and
// the content from offset 4, in a shared writable mapping of the whole file.
// actualSize() is the length the store works with; it and the header differ
// only between a write and its commit, and in a file a crash left behind.
// digest() is the CRC-32 of the content's first actualSize() bytes when the
// store last verified or extended it; verify() and extendDigest() keep it so.
//
// A resize keeps the old mapping until the new one exists (mapped_file.h):
// after a failed one the content stays readable where it was. Nothing here
// reads or writes past the mapping: every length is checked with fits()
// first, by this class or its caller.
//
// Not thread-safe: the owning store calls it under its mutex and, in
// multi-process mode, the process lock (exclusive for every write, resize
// and flush).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kvstore/crc32.h"
#include "kvstore/env/env.h"
#include "kvstore/kvstore_format.h"
#include "kvstore/mapped_file.h"
#include "kvstore/meta_record.h"
#include "kvstore/status.h"

namespace quorvi::kvstore {

class DataLog {
 public:
  // Opens (creating when missing) and maps the file at `path`, at least
  // `expectedCapacity` bytes long (whole pages); check valid().
  DataLog(std::string path, std::size_t expectedCapacity, Env* env);
  DataLog(const DataLog&) = delete;
  DataLog& operator=(const DataLog&) = delete;

  // --- the file -------------------------------------------------------------
  // Opens and maps the file again when it is not valid (sized to at least the
  // expected capacity); OK when valid after.
  Status open();
  [[nodiscard]] bool valid() const { return file_.valid(); }
  [[nodiscard]] const std::string& path() const { return file_.path(); }
  // The descriptor (-1 while not open), for asking the file system about the file.
  [[nodiscard]] int descriptor() const { return file_.descriptor(); }
  // The length of the mapped view, and of the file as the file system has it now.
  [[nodiscard]] std::size_t size() const { return file_.size(); }
  [[nodiscard]] std::size_t sizeOnDisk() const { return file_.sizeOnDisk(); }
  // True when the file's length is no longer the mapped view's: another
  // process resized it since it was mapped.
  [[nodiscard]] bool stale() const { return file_.valid() && file_.sizeOnDisk() != file_.size(); }
  // Sets the view (and the file) to `newSize` (mapped_file.h's truncate).
  Status resize(std::size_t newSize) { return file_.truncate(newSize); }
  Status flush(bool wait) { return file_.flush(wait); }
  // Unmaps and closes; open() maps it again.
  void release() { file_.release(); }
  // The mapped file, for the indexes that read records through it.
  [[nodiscard]] MappedFile& file() { return file_; }
  [[nodiscard]] std::uint8_t* data() { return file_.data(); }

  // --- the content ----------------------------------------------------------
  // The content area: the whole view after the 4-byte header (empty when not valid).
  [[nodiscard]] std::span<std::uint8_t> content() {
    return file_.size() > 4 ? file_.bytes().subspan(4) : std::span<std::uint8_t>{};
  }
  // The content length the file's header records, and writing it.
  // (Defined here: every append writes the header and extends the digest.)
  [[nodiscard]] std::uint32_t header() const { return loadU32(file_.data() + format::kActualSizeOffset); }
  void writeHeader(std::uint32_t size) {
    if (file_.valid()) storeU32(file_.data() + format::kActualSizeOffset, size);
  }
  // Whether content of `size` bytes fits the view after its header.
  [[nodiscard]] bool fits(std::uint64_t size) const {
    const std::size_t fileSize = file_.size();
    return size < fileSize && size + format::kHeaderSize <= fileSize;
  }

  [[nodiscard]] std::uint32_t actualSize() const { return actualSize_; }
  [[nodiscard]] std::uint32_t digest() const { return digest_; }
  // Takes `size` as the content's length and `digest` as its digest (a
  // commit, or nothing after a reset).
  void setEnd(std::uint32_t size, std::uint32_t digest) {
    actualSize_ = size;
    digest_ = digest;
  }
  void setActualSize(std::uint32_t size) { actualSize_ = size; }
  // Takes the digest of the content's first `length` bytes (which must fit)
  // as digest(); true when it is `expected`.
  bool verify(std::size_t length, std::uint32_t expected);
  // Extends digest() over `length` bytes written at `position` (an append
  // right behind the content it covers).
  void extendDigest(std::size_t position, std::size_t length) {
    digest_ = extendCrc32(digest_, content().subspan(position, length));
  }

 private:
  MappedFile file_;
  std::uint32_t actualSize_ = 0;
  std::uint32_t digest_ = 0;
  const std::size_t expectedCapacity_;
};

}  // namespace quorvi::kvstore
