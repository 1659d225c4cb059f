#pragma once
// MappedFile: one file opened read-write (created when missing, mode 0700,
// close-on-exec), kept a whole number of pages long and mapped shared and
// writable in full. Growth fills the new bytes with zeros.
//
// A MappedFile is valid while its descriptor is open, its size is above 0 and the
// mapping exists. Failures are logged (with the path and the errno text) and leave
// the file either as it was (truncate) or released (mapping failures).
//
// Not thread-safe: the owning store serialises use under its mutex.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quorvi::kvstore {

// The system page size, read once.
[[nodiscard]] std::size_t pageSize();

// `capacity` rounded up to whole pages, at least one page.
[[nodiscard]] std::size_t roundToPages(std::size_t capacity);

class MappedFile {
 public:
  // Opens and maps at once (reload); check valid() afterwards.
  MappedFile(std::string path, std::size_t expectedCapacity);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens if needed, sizes to at least `expectedCapacity` rounded to whole pages
  // (and to whole pages in any case), and maps, all under a shared flock of this
  // descriptor (upgraded while the file is resized).
  void reload(std::size_t expectedCapacity);

  // Sets this view of the file to `newSize` (made a whole number of pages, at
  // least one page) and remaps. Growing the view lengthens the file to at least
  // `newSize` with zeros and never shortens it: another process may have
  // lengthened it further. Shrinking the view cuts the file, so the caller must
  // hold the lock that keeps other processes out. On failure the file keeps
  // its size where possible; a failed mapping leaves the file released.
  [[nodiscard]] bool truncate(std::size_t newSize);

  // Writes the mapping back to disk, waiting when `wait` is set.
  bool flush(bool wait);

  // Unmaps and closes.
  void release();

  // The file's length as the file system reports it now.
  [[nodiscard]] std::size_t sizeOnDisk() const;

  [[nodiscard]] bool valid() const { return fd_ >= 0 && size_ > 0 && memory_ != nullptr; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int descriptor() const { return fd_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::uint8_t* data() { return memory_; }
  [[nodiscard]] const std::uint8_t* data() const { return memory_; }
  [[nodiscard]] std::span<std::uint8_t> bytes() { return {memory_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {memory_, size_}; }

 private:
  bool open();
  bool map();
  // Lengthens the file from `from` bytes (its length when read) to at least
  // `to`, with zeros, without ever shortening it.
  bool extend(std::size_t from, std::size_t to);

  const std::string path_;
  int fd_ = -1;
  std::size_t size_ = 0;
  std::uint8_t* memory_ = nullptr;
  void* previousAddress_ = nullptr;
};

}  // namespace quorvi::kvstore
