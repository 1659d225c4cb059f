#pragma once
// Reading a container's files so that nothing outside it is reached and no
// special file stops or floods the reader.
//
// A root is a folder the person named (the container, or a --root folder);
// every file below it is opened relative to the root's open descriptor with
// the kernel's "beneath" resolution: a symbolic link is followed only while it
// stays below the root, so a link that leads out (to /etc, to another user's
// files, to another store) is never opened. A name is first opened as a
// path-only descriptor, which has no effect on the object it names; only a
// regular file is then opened for reading, without blocking, so a FIFO, a
// device or a socket is reported and never read; and a file larger than its
// format holds is reported and not read either.
//
// On kernels without beneath resolution every symbolic link below the root is
// refused instead.
//
// Thread-safety: a ContainedRoot is immutable after open() and may be used
// from any thread.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/posix/unique_fd.h"

namespace quorvi::tools::serve {

// What was found at a name.
enum class FileVerdict {
  kServed,      // a regular file (or a folder, where one was asked for), open
  kMissing,     // nothing at the name
  kLinkOut,     // a symbolic link that leads out of the root
  kNotRegular,  // a FIFO, a device, a socket, or a folder where a file was expected
  kTooLarge,    // more bytes than its format holds
  kUnreadable,  // it cannot be opened or examined
};

struct OpenedFile {
  FileVerdict verdict = FileVerdict::kMissing;
  posix::UniqueFd fd;     // kServed only
  struct stat status {};  // kServed, kNotRegular and kTooLarge
  std::string error;      // kUnreadable: the call and its errno text

  [[nodiscard]] bool served() const { return verdict == FileVerdict::kServed; }
  [[nodiscard]] bool missing() const { return verdict == FileVerdict::kMissing; }
};

// "not served: a link out of the container", "not served: a FIFO, not a
// regular file", "not served: 5368709120 bytes, more than ... holds", ...;
// `limitText` names what the bound is ("the view reads of a meta file (64 KiB)").
[[nodiscard]] std::string notServedReason(const OpenedFile& file, const std::string& limitText = {});

struct FolderEntry {
  std::string name;
  unsigned char type = 0;  // DT_REG, DT_DIR, DT_LNK, DT_FIFO, ... (links not followed)
};

class ContainedRoot {
 public:
  // Opens the folder `root`. The path itself is taken as given, links
  // included: it is what the person named. nullptr (and `error`) when it is
  // not a folder that can be opened.
  static std::shared_ptr<const ContainedRoot> open(const std::filesystem::path& root, std::string* error);
  ContainedRoot(const ContainedRoot&) = delete;
  ContainedRoot& operator=(const ContainedRoot&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Opens the regular file `relative` (below the root) for reading, without
  // blocking; kTooLarge when it holds more than `maxBytes`.
  [[nodiscard]] OpenedFile openFile(const std::filesystem::path& relative, std::uint64_t maxBytes) const;
  // Opens the folder `relative` ("" or "." for the root itself).
  [[nodiscard]] OpenedFile openFolder(const std::filesystem::path& relative) const;
  // The entries of the folder `relative`, sorted by name; nullopt with the
  // folder's verdict in `why` when it is not a folder served.
  [[nodiscard]] std::optional<std::vector<FolderEntry>> list(const std::filesystem::path& relative,
                                                             OpenedFile* why) const;

  // `absolute` relative to the root, when it lies below it lexically; nullopt otherwise.
  [[nodiscard]] std::optional<std::filesystem::path> relativeOf(const std::filesystem::path& absolute) const;

 private:
  ContainedRoot(std::filesystem::path path, int fd) : path_(std::move(path)), root_(fd) {}
  [[nodiscard]] OpenedFile openBeneath(const std::filesystem::path& relative, bool folder, std::uint64_t maxBytes) const;

  const std::filesystem::path path_;
  // A path-only descriptor of the root: closing it cannot lose anything.
  const posix::UniqueFd root_;
};

// Reads the whole of an opened regular file, at most `maxBytes` (the bound it
// was opened with). False with `error` set when a read fails.
bool readOpenedFile(const OpenedFile& file, std::size_t maxBytes, std::string& out, std::string* error);

}  // namespace quorvi::tools::serve
