#pragma once
// PosixEnv: the Env of this machine, over the POSIX calls and Linux's
// fallocate. The only place of the store that calls the file system.
//
// Thread-safety: holds no state; any thread.

#include <vector>

#include "kvstore/env/env.h"

namespace quorvi::kvstore {

class PosixEnv final : public Env {
 public:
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

  // For the read-only environment (read_only_env.h):
  // Opens `path` read-only (close-on-exec).
  Status openForReading(const std::string& path, int* fd);
  // Maps `length` bytes private and writable: the first `fileLength` bytes of
  // `fd` (none when `fd` is negative) copy-on-write, zeros after them.
  Status mapPrivate(int fd, const std::string& path, std::size_t fileLength, std::size_t length,
                    std::uint8_t** address);
  // Marks in `*own` (one entry per page of [address, address + length)) the
  // pages of a private mapping that hold memory of this process's own rather
  // than the file's pages: those written through it, and zero pages read past
  // the file's end. Pages never touched and pages still the file's are not
  // marked. Read from /proc/self/pagemap; fails when it cannot be read.
  Status ownPages(const std::uint8_t* address, std::size_t length, std::vector<bool>* own);
};

}  // namespace quorvi::kvstore
