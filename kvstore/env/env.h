#pragma once
// Env: every file system call the key-value store makes, behind one interface,
// so that tests can fail any of them (fault_env.h) and inspection can run the
// store's own load over files it must never change (read_only_env.h). An
// environment that changes a few calls derives from EnvWrapper (env_wrapper.h).
//
// Files are named by path and used through descriptors this interface hands
// out; each call names the path again so that a failure says where it
// happened. Every call returns a Status: on failure its message reads
//   fail to <call> [<path>], <errno text>
// and errorNumber() is the errno value. No call retries beyond EINTR.
//
// Thread-safety: PosixEnv holds no state and may be used from any thread; the
// other implementations say what they allow.

#include <cstddef>
#include <cstdint>
#include <string>

#include "kvstore/status.h"

namespace quorvi::kvstore {

// The kinds of call, counted and failed by FaultEnv.
enum class FileCall : unsigned {
  kOpen = 0,
  kClose,
  kRead,
  kWrite,
  kSize,
  kTruncate,
  kAllocate,
  kSync,        // the data of one file to disk
  kMap,
  kUnmap,
  kMapSync,     // a mapping to disk
  kLock,
  kRename,
  kRemove,
  kFolderSync,  // the names of one folder to disk
  kCount,       // the number of kinds, not a kind
};

// The name of a kind, as in messages ("msync", "fallocate", ...).
[[nodiscard]] const char* fileCallName(FileCall call);

enum class LockRequest {
  kShared,            // blocks until granted
  kExclusive,         // blocks until granted
  kExclusiveNoWait,   // fails with EWOULDBLOCK when another holder is there
  kUnlock,
};

class Env {
 public:
  virtual ~Env() = default;

  // The environment of this machine (PosixEnv), for the life of the process.
  [[nodiscard]] static Env* posix();

  // Opens `path` for reading and writing (close-on-exec). With `create`, a
  // missing file is made with mode 0700; without, a missing file fails with
  // ENOENT.
  virtual Status open(const std::string& path, bool create, int* fd) = 0;
  virtual Status close(int fd, const std::string& path) = 0;

  // Reads up to `length` bytes at `offset` into `buffer`; `*read` is below
  // `length` only where the file ends.
  virtual Status readAt(int fd, const std::string& path, std::uint64_t offset, void* buffer, std::size_t length,
                        std::size_t* read) = 0;
  // Writes all `length` bytes at `offset` (a write that makes no progress
  // fails with ENOSPC).
  virtual Status writeAt(int fd, const std::string& path, std::uint64_t offset, const void* data,
                         std::size_t length) = 0;

  // The file's length now.
  virtual Status size(int fd, const std::string& path, std::size_t* size) = 0;
  // Sets the file's length; new bytes read as zeros and may be holes.
  virtual Status truncate(int fd, const std::string& path, std::size_t size) = 0;
  // Gives the bytes [offset, offset + length) disk blocks; holes inside the
  // range are filled. Without `keepSize` the file is lengthened when the range
  // reaches past its end (never shortened); with it, its length stays.
  // Fails with EOPNOTSUPP where the file system cannot.
  virtual Status allocate(int fd, const std::string& path, std::size_t offset, std::size_t length,
                          bool keepSize) = 0;
  // Writes the file's data to disk.
  virtual Status syncData(int fd, const std::string& path) = 0;

  // Maps the first `length` bytes shared and writable, near `hint` when it can.
  virtual Status map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) = 0;
  virtual Status unmap(std::uint8_t* address, std::size_t length, const std::string& path) = 0;
  // Writes a mapping back to disk; with `wait`, returns once it is there.
  virtual Status syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) = 0;

  // A whole-file advisory lock of this descriptor (flock semantics).
  virtual Status lock(int fd, const std::string& path, LockRequest request) = 0;

  // Gives `from` the name `to`, replacing a file there.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes the file; a missing one fails with ENOENT.
  virtual Status remove(const std::string& path) = 0;
  // Writes the names of `folder` to disk, so that files made, renamed or
  // removed there stay so after a power loss.
  virtual Status syncFolder(const std::string& folder) = 0;
};

// The folder holding `path` ("." for a bare name).
[[nodiscard]] std::string folderOf(const std::string& path);

}  // namespace quorvi::kvstore
