#pragma once
// MappedFile: one file opened read-write through an Env (created when missing,
// mode 0700), kept a whole number of pages long and mapped shared and
// writable in full. Growth fills the new bytes with zeros.
//
// A MappedFile is valid while its descriptor is open, its size is above 0 and the
// mapping exists. Every failure comes back as a Status (the call, the path and
// the errno text). A resize keeps the old mapping until the new one exists: a
// failed resize leaves the view as it was, so that what was read through it
// stays readable. Only a failed first mapping leaves the file released.
//
// Not thread-safe: the owning store serialises use under its mutex.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kvstore/env/env.h"
#include "kvstore/status.h"

namespace quorvi::kvstore {

// The system page size, read once.
[[nodiscard]] std::size_t pageSize();

// `capacity` rounded up to whole pages, at least one page.
[[nodiscard]] std::size_t roundToPages(std::size_t capacity);

class MappedFile {
 public:
  // Opens and maps at once (reload); check valid() or openStatus() afterwards.
  MappedFile(std::string path, std::size_t expectedCapacity, Env* env = Env::posix());
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens if needed, sizes to at least `expectedCapacity` rounded to whole pages
  // (and to whole pages in any case), gives every byte of the file disk blocks
  // (a sparse file would fault on its holes once the disk is full) and maps,
  // all under a shared flock of this descriptor (upgraded while the file is
  // resized). On failure the file is released (the descriptor closed).
  Status reload(std::size_t expectedCapacity);

  // Sets this view of the file to `newSize` (made a whole number of pages, at
  // least one page) and remaps. Growing the view lengthens the file to at least
  // `newSize` with zeros and never shortens it: another process may have
  // lengthened it further. Shrinking the view cuts the file, so the caller must
  // hold the lock that keeps other processes out. On failure the view keeps
  // its old size and mapping; the file keeps its size where possible.
  Status truncate(std::size_t newSize);

  // Writes the mapping back to disk, waiting when `wait` is set. A waiting
  // flush of a file this view found empty (one it has just made) also flushes
  // the file's folder, until that succeeds once: without its name on disk a
  // power cut loses the file whatever its bytes.
  Status flush(bool wait);

  // Unmaps and closes.
  void release();

  // The file's length as the file system reports it now (0 when it cannot).
  [[nodiscard]] std::size_t sizeOnDisk() const;

  // What the last reload() gave.
  [[nodiscard]] const Status& openStatus() const { return openStatus_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0 && size_ > 0 && memory_ != nullptr; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] Env* env() const { return env_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::uint8_t* data() { return memory_; }
  [[nodiscard]] const std::uint8_t* data() const { return memory_; }
  [[nodiscard]] std::span<std::uint8_t> bytes() { return {memory_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {memory_, size_}; }

 private:
  Status open();
  Status sizeAndMap(std::size_t expectedCapacity);
  // Lengthens the file from `from` bytes (its length when read) to at least
  // `to`, with zeros, without ever shortening it.
  Status extend(std::size_t from, std::size_t to);

  Env* const env_;
  const std::string path_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::uint8_t* memory_ = nullptr;
  void* previousAddress_ = nullptr;
  Status openStatus_;
  bool folderFlushDue_ = false;  // the file was found empty: its name may not be on disk yet
};

}  // namespace quorvi::kvstore
