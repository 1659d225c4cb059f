#pragma once
// Reading and writing through POSIX descriptors with the retries every caller
// needs: a read or write interrupted by a signal (EINTR) is repeated, a short
// write is continued. The one place the host's subsystems read a whole file.
//
// Failures come back as errno values, never as exceptions, so that each caller
// words its own error (the stores, the property-list reader and the bundle
// loader each promise their own texts). Thread-safety: reentrant; concurrent
// calls on one descriptor share its file position.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorvi::posix {

// Reads into `buffer` until it is full or the file ends. Returns the number of
// bytes read (below buffer.size() only at the end of the file), or -1 with
// errno set.
[[nodiscard]] ssize_t readFully(int fd, std::span<std::uint8_t> buffer);

// Appends everything from the current position of `fd` to the end of the file
// to `out`. False with errno set on failure; `out` then holds what was read
// before it.
[[nodiscard]] bool readToEnd(int fd, std::string& out);

// Writes all of `bytes`. False with errno set on failure; some bytes may have
// been written by then.
[[nodiscard]] bool writeFully(int fd, std::string_view bytes);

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

}  // namespace quorvi::posix
