#pragma once
// ReadOnlyEnv: an Env that serves a store's files without ever changing them,
// so that inspection can run the store's own load (and its repairs) on the
// files in place. Files are opened read-only; every change lands in memory
// private to this Env:
//   - a mapping is private (copy-on-write) over the file, with zero-filled
//     memory past the file's end; when something was written through it,
//     what it holds is taken into the file's private bytes before any other
//     use of the file and when it is unmapped (a mapping only read is let go
//     without a copy: loading a large store read-only copies nothing);
//   - writes, size changes and allocations act on the file's private bytes,
//     taken from the file at the first change;
//   - a file made here, a removal and a rename exist only here;
//   - flushes succeed and write nothing.
// Locks are taken on the real files (read-only descriptors), so that a reader
// in multi-process mode does not see a writer half-way.
//
// Thread-safety: every member may be called from any thread.

#include <map>
#include <optional>
#include <string>

#include "kvstore/env/env.h"
#include "kvstore/env/posix_env.h"
#include "kvstore/mutex.h"

namespace quorvi::kvstore {

class ReadOnlyEnv final : public Env {
 public:
  ReadOnlyEnv() = default;
  ~ReadOnlyEnv() override = default;

  Status open(const std::string& path, bool create, int* fd) override;
  Status close(int fd, const std::string& path) override;
  Status readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                std::size_t* read) override;
  Status writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                 std::size_t length) override;
  Status size(int fd, const std::string& path, std::size_t* size) override;
  Status truncate(int fd, const std::string& path, std::size_t size) override;
  Status allocate(int fd, const std::string& path, std::size_t offset, std::size_t length,
                  bool keepSize) override;
  Status syncData(int fd, const std::string& path) override;
  Status map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) override;
  Status unmap(std::uint8_t* address, std::size_t length, const std::string& path) override;
  Status syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) override;
  Status lock(int fd, const std::string& path, LockRequest request) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status syncFolder(const std::string& folder) override;

 private:
  // What this Env holds of one path.
  struct Private {
    bool removed = false;               // removed here (the real file may be there)
    std::optional<std::string> bytes;   // the file's bytes once changed or made here
  };
  struct Mapping {
    std::string path;
    std::size_t length = 0;
    int fd = -1;
  };

  // The private bytes of `path`, taken from descriptor `fd` first when there
  // are none yet.
  Status privateBytes(int fd, const std::string& path, std::string** bytes) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes what the live mappings of `path` hold into its private bytes, for
  // those written through since they were made.
  Status keepMapped(int fd, const std::string& path) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether the mapping at `address` holds bytes other than what backs it:
  // the path's private bytes when there are any, else the file, zeros past
  // either's end. Only the pages that are the process's own are compared
  // (PosixEnv::ownPages).
  Status mappingWritten(std::uint8_t* address, const Mapping& mapping, bool* written)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes the mapping's bytes into the path's private bytes when it was
  // written through.
  Status keepIfWritten(std::uint8_t* address, const Mapping& mapping) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  PosixEnv posix_;
  Mutex mutex_;
  std::map<std::string, Private> files_ ABSL_GUARDED_BY(mutex_);
  std::map<std::uint8_t*, Mapping> mappings_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace quorvi::kvstore
