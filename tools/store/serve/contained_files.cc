/*
 * Opens files and folders below a root folder so that lookups cannot leave it and special files
 * are never read. ContainedRoot holds a path-only descriptor of the root. openFile and openFolder
 * both go through openBeneath, which resolves the name relative to that descriptor and sorts what
 * it finds into an OpenedFile verdict. Names are resolved with openat2 beneath resolution, or by a
 * component walk that refuses links where openat2 is missing. Only a regular file is then opened
 * for reading. list and readOpenedFile consume those results, and notServedReason turns a verdict
 * into a message.
 */
#include "tools/store/serve/contained_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvi::tools::serve {
namespace {

namespace fs = std::filesystem;

// Yields for example "cannot open /r/a: No such file or directory".
std::string errnoText(const std::string& what, const fs::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

// openat2 with beneath resolution; -1 with errno ENOSYS where the kernel lacks it.
int openat2Beneath(int dirFd, const char* relative, std::uint64_t flags) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = flags;
  // RESOLVE_BENEATH fails with EXDEV when resolution would leave dirFd, through ".." or through an
  // absolute or escaping link; RESOLVE_NO_MAGICLINKS refuses /proc-style links.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, relative, &how, sizeof how);
    // The kernel may report EAGAIN when a rename races beneath resolution, so that is retried like
    // EINTR.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The same without openat2: each component opened without following links,
// so every link is refused (ELOOP), and ".." is refused (EXDEV).
int openWalking(int dirFd, const fs::path& relative, int flags) {
  std::vector<std::string> parts;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    // Empty and "." components (from "a//b" or "./a") add nothing.
    if (name.empty() || name == ".") continue;
    // ".." and a root component (an absolute path) are refused as leaving the root.
    if (name == ".." || name == "/") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(name);
  }
  // A duplicate, so the loop can close `current` at each step without closing the caller's dirFd.
  int current = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return -1;
  // An empty or all-"." path yields the root itself.
  if (parts.empty()) return current;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // Intermediate components are opened path-only as folders, and only the last gets the caller's
    // flags. O_NOFOLLOW makes a link at any step fail with ELOOP.
    const int next = ::openat(current, parts[i].c_str(), (last ? flags : (O_PATH | O_DIRECTORY)) | O_NOFOLLOW | O_CLOEXEC);
    // errno is saved before close can overwrite it.
    const int error = errno;
    ::close(current);
    if (next < 0) {
      errno = error;
      return -1;
    }
    current = next;
  }
  struct stat st {};
  // With O_PATH and O_NOFOLLOW, openat opens a final symlink itself instead of failing, so it is
  // checked here and refused as ELOOP.
  if (::fstat(current, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(current);
    errno = ELOOP;
    return -1;
  }
  return current;
}

int openRelative(int dirFd, const fs::path& relative, int flags) {
  const std::string text = relative.empty() ? "." : relative.string();
  // O_CLOEXEC is added here, while openWalking adds it itself.
  const int fd = openat2Beneath(dirFd, text.c_str(), static_cast<std::uint64_t>(flags | O_CLOEXEC));
  // Only ENOSYS falls back to the walk; any other failure stands as the answer.
  if (fd >= 0 || errno != ENOSYS) return fd;
  return openWalking(dirFd, relative, flags);
}

const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "not a regular file";
}

}  // namespace

std::string notServedReason(const OpenedFile& file, const std::string& limitText) {
  switch (file.verdict) {
    case FileVerdict::kServed: return {};
    case FileVerdict::kMissing: return "missing";
    case FileVerdict::kLinkOut: return "not served: a link out of the container";
    case FileVerdict::kNotRegular:
      return std::string("not served: ") + kindOf(file.status.st_mode) + ", not a regular file";
    case FileVerdict::kTooLarge:
      // For example "not served: 5368709120 bytes, more than the view reads".
      return "not served: " + std::to_string(static_cast<std::uint64_t>(file.status.st_size)) + " bytes" +
             (limitText.empty() ? std::string(", more than the view reads") : ", more than " + limitText);
    case FileVerdict::kUnreadable: return "not readable: " + file.error;
  }
  // Reached only for a value outside the listed enumerators.
  return "not served";
}

std::shared_ptr<const ContainedRoot> ContainedRoot::open(const fs::path& root, std::string* error) {
  // The root is opened path-only and as given, links included; the descriptor is owned by the new
  // ContainedRoot.
  const int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error != nullptr) *error = errnoText("cannot open the folder", root, errno);
    return nullptr;
  }
  return std::shared_ptr<const ContainedRoot>(new ContainedRoot(root, fd));
}

OpenedFile ContainedRoot::openBeneath(const fs::path& relative, bool folder, std::uint64_t maxBytes) const {
  OpenedFile result;
  // A path-only descriptor first: opening it has no effect on what it names.
  posix::UniqueFd pathFd(openRelative(root_.get(), relative, O_PATH));
  if (pathFd.get() < 0) {
    const int error = errno;
    // ENOTDIR (a file where a folder component should be) counts as missing too.
    if (error == ENOENT || error == ENOTDIR) {
      result.verdict = FileVerdict::kMissing;
    } else if (error == EXDEV || error == ELOOP) {
      result.verdict = FileVerdict::kLinkOut;
    } else {
      result.verdict = FileVerdict::kUnreadable;
      result.error = errnoText("cannot open", path_ / relative, error);
    }
    return result;
  }
  if (::fstat(pathFd.get(), &result.status) != 0) {
    result.verdict = FileVerdict::kUnreadable;
    result.error = errnoText("cannot examine", path_ / relative, errno);
    return result;
  }
  // kNotRegular keeps the status filled, so notServedReason can name the kind found.
  const bool wanted = folder ? S_ISDIR(result.status.st_mode) : S_ISREG(result.status.st_mode);
  if (!wanted) {
    result.verdict = FileVerdict::kNotRegular;
    return result;
  }
  // The size bound applies to files only; openFolder passes 0.
  if (!folder && static_cast<std::uint64_t>(result.status.st_size) > maxBytes) {
    result.verdict = FileVerdict::kTooLarge;
    return result;
  }
  if (folder) {
    result.verdict = FileVerdict::kServed;
    // A folder keeps its path-only descriptor; list reopens it for reading.
    result.fd = std::move(pathFd);
    return result;
  }
  // The same object opened for reading, through the path-only descriptor, so
  // that a file swapped in meanwhile is not what gets read.
  const std::string self = "/proc/self/fd/" + std::to_string(pathFd.get());
  int fd = ::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // ENOENT from /proc/self/fd is taken as /proc being absent.
  if (fd < 0 && errno == ENOENT) {
    // No /proc: open again and make sure it is the same file.
    fd = openRelative(root_.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat again {};
    // The second open must reach the same inode and device as the first fstat; otherwise it fails
    // with ESTALE.
    if (fd >= 0 && (::fstat(fd, &again) != 0 || again.st_ino != result.status.st_ino || again.st_dev != result.status.st_dev)) {
      ::close(fd);
      fd = -1;
      errno = ESTALE;
    }
  }
  if (fd < 0) {
    result.verdict = FileVerdict::kUnreadable;
    result.error = errnoText("cannot open", path_ / relative, errno);
    return result;
  }
  result.fd = posix::UniqueFd(fd);
  result.verdict = FileVerdict::kServed;
  return result;
}

OpenedFile ContainedRoot::openFile(const fs::path& relative, std::uint64_t maxBytes) const {
  return openBeneath(relative, false, maxBytes);
}

OpenedFile ContainedRoot::openFolder(const fs::path& relative) const { return openBeneath(relative, true, 0); }

std::optional<std::vector<FolderEntry>> ContainedRoot::list(const fs::path& relative, OpenedFile* why) const {
  OpenedFile folder = openFolder(relative);
  if (!folder.served()) {
    if (why != nullptr) *why = std::move(folder);
    return std::nullopt;
  }
  // "." is opened through the path-only descriptor to get a readable directory descriptor;
  // fdopendir takes it over, so closedir closes it.
  const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    // The descriptor is closed here only when fdopendir failed to take it.
    if (fd >= 0) ::close(fd);
    if (why != nullptr) {
      why->verdict = FileVerdict::kUnreadable;
      why->error = errnoText("cannot read the folder", path_ / relative, error);
    }
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some filesystems leave d_type unset, so the entry is examined without following links. Kinds
    // other than file, folder and link are reported as DT_FIFO, and a failed fstatat leaves
    // DT_UNKNOWN.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
    }
    entries.push_back({name, type});
  }
  ::closedir(dir);
  // readdir's order is arbitrary; sorting makes listings stable.
  std::sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

std::optional<fs::path> ContainedRoot::relativeOf(const fs::path& absolute) const {
  const fs::path normal = absolute.lexically_normal();
  const fs::path relative = normal.lexically_relative(path_.lexically_normal());
  // Purely lexical: "/r/a/../b" gives "b", and the root itself gives ".". A path outside starts
  // with "..", and one that cannot be made relative gives empty; both yield nullopt.
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return relative;
}

bool readOpenedFile(const OpenedFile& file, std::size_t maxBytes, std::string& out, std::string* error) {
  out.clear();
  if (!file.served()) {
    if (error != nullptr) *error = notServedReason(file);
    return false;
  }
  // Reads at most the size seen when the file was opened, capped by maxBytes, so bytes added later
  // are not read.
  const std::size_t expected = std::min<std::size_t>(maxBytes, static_cast<std::size_t>(file.status.st_size));
  out.resize(expected);
  std::size_t done = 0;
  while (done < expected) {
    // pread at explicit offsets leaves the descriptor's file position untouched.
    const ssize_t n = ::pread(file.fd.get(), out.data() + done, expected - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error != nullptr) *error = std::string("cannot read: ") + std::strerror(errno);
      out.clear();
      return false;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  // After a short read the text is trimmed to what was read, and the call still succeeds.
  out.resize(done);
  return true;
}

}  // namespace quorvi::tools::serve
