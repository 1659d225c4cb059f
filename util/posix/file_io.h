#pragma once
// Reading and writing through POSIX descriptors with the retries every caller
// needs: a read or write interrupted by a signal (EINTR) is repeated, a short
// write is continued. The one place the host's subsystems read a whole file,
// copy a file and flush a folder.
//
// Failures come back as errno values (with the step that failed), never as
// exceptions, so that each caller words its own error (the stores, the
// property-list reader, the bundle loader and the tools each promise their own
// texts). Thread-safety: reentrant; concurrent calls on one descriptor share
// its file position.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/posix/system_calls.h"

namespace quorvi::posix {

// Reads into `buffer` until it is full or the file ends. Returns the number of
// bytes read (below buffer.size() only at the end of the file), or -1 with
// errno set.
[[nodiscard]] ssize_t readFully(int fd, std::span<std::uint8_t> buffer);

// Appends everything from the current position of `fd` to the end of the file
// to `out`. False with errno set on failure; `out` then holds what was read
// before it.
[[nodiscard]] bool readToEnd(int fd, std::string& out);

// Writes all of `bytes` through `calls`. False with errno set on failure; some
// bytes may have been written by then.
[[nodiscard]] bool writeFully(int fd, std::string_view bytes, SystemCalls& calls = systemCalls());

// The step of readWholeFile that failed.
enum class ReadStep { kOpen, kInspect, kRead };

// The result of readWholeFile: the bytes, or the errno value and the step that
// failed (then `bytes` is empty).
struct WholeFile {
  std::string bytes;
  int error = 0;
  ReadStep failedStep = ReadStep::kOpen;
  [[nodiscard]] bool ok() const { return error == 0; }
};

// Reads the whole file at `path` (opened read-only, close-on-exec). A missing
// file fails at kOpen with ENOENT; a directory fails at kRead with EISDIR.
[[nodiscard]] WholeFile readWholeFile(const std::filesystem::path& path);

// The step of copyFile that failed. kOpenSource, kRead and kCloseSource concern
// the source; the others the target.
enum class CopyStep { kOpenSource, kCreateTarget, kRead, kWrite, kFlush, kCloseTarget, kCloseSource };

// How copyFile makes the target.
struct CopyOptions {
  // The permission bits of a target it creates (the umask applies).
  mode_t mode = 0600;
  // False: the target must not exist (EEXIST at kCreateTarget otherwise).
  // True: an existing target is emptied and written over.
  bool replaceTarget = false;
  // Flushes the target to the disk (fsync) before closing it. Only a copy that
  // need not survive a power cut leaves this off.
  bool flush = true;
};

// The result of copyFile: success, or the errno value and the step that failed.
struct FileCopy {
  int error = 0;
  CopyStep failedStep = CopyStep::kOpenSource;
  [[nodiscard]] bool ok() const { return error == 0; }
  // True when the failed step concerns the source rather than the target.
  [[nodiscard]] bool sourceFailed() const {
    return failedStep == CopyStep::kOpenSource || failedStep == CopyStep::kRead ||
           failedStep == CopyStep::kCloseSource;
  }
};

// Copies the bytes of the file `from` to the file `to`, both opened
// close-on-exec, checking every call: open, read, write, fsync and the close of
// both descriptors. A source that is a directory fails at kRead with EISDIR.
// A failure leaves whatever part of the target was written (the caller removes
// it, or copies to a temporary name and renames); both descriptors are closed
// either way. Every call goes through `calls`.
[[nodiscard]] FileCopy copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                                const CopyOptions& options = {}, SystemCalls& calls = systemCalls());

// The step of syncFolder that failed.
enum class FolderSyncStep { kOpen, kFlush, kClose };

// The result of syncFolder: success, or the errno value and the step that failed.
struct FolderSync {
  int error = 0;
  FolderSyncStep failedStep = FolderSyncStep::kOpen;
  [[nodiscard]] bool ok() const { return error == 0; }
};

// Flushes the entries of the folder `folder` (the names made, renamed or
// removed in it) to the disk: opens it read-only, fsyncs it and closes it,
// checking each call. A missing folder fails at kOpen with ENOENT, a path that
// is not a folder at kOpen with ENOTDIR. Every call goes through `calls`.
[[nodiscard]] FolderSync syncFolder(const std::filesystem::path& folder, SystemCalls& calls = systemCalls());

}  // namespace quorvi::posix
