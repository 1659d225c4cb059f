#include "stringstore/file_layer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/posix/file_io.h"
#include "stringstore/storage_format.h"

namespace quorvi::stringstore {
namespace fs = std::filesystem;
namespace {

// Closes a descriptor when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now and reports the result; close errors can be the first sign of a
  // write that did not reach the disk.
  [[nodiscard]] int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

FileStatus fromErrorCode(const std::error_code& ec, std::string_view operation, const fs::path& path) {
  const int error = ec.category() == std::generic_category() || ec.category() == std::system_category()
                        ? ec.value()
                        : EIO;
  return FileStatus::fromErrno(error, operation, path);
}

constexpr std::string_view kTemporaryInfix = ".tmp-";

std::string temporaryName(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  // A leading dot keeps the name apart from manifest.json and from value file
  // names, which are 32 hexadecimal digits.
  return "." + target.filename().string() + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

// A run of decimal digits as a number, or nothing (empty, too long, or another
// character).
std::optional<long> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  long value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// True while process `pid` exists (one we may not signal exists too).
bool processRuns(long pid) {
  return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

FileStatus syncDirectory(const fs::path& directory) {
  Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return FileStatus::fromErrno(errno, "cannot open directory", directory);
  if (::fsync(dir.get()) != 0) return FileStatus::fromErrno(errno, "cannot flush directory", directory);
  return FileStatus::success();
}

// Copies one regular file's bytes to the new file `to`.
FileStatus copyFileContent(const fs::path& from, const fs::path& to, mode_t mode) {
  Descriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return FileStatus::fromErrno(errno, "cannot open", from);
  Descriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return FileStatus::fromErrno(errno, "cannot create", to);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileStatus::fromErrno(errno, "cannot read", from);
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return FileStatus::fromErrno(errno, "cannot write", to);
      }
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return FileStatus::fromErrno(errno, "cannot flush", to);
  if (out.close() != 0) return FileStatus::fromErrno(errno, "cannot close", to);
  return FileStatus::success();
}

FileStatus readOnlyRefusal(std::string_view operation, const fs::path& path) {
  return FileStatus::fromErrno(EROFS, operation, path);
}

}  // namespace

FileStatus FileStatus::fromErrno(int error, std::string_view operation, const fs::path& path) {
  std::string description(operation);
  description += " \"";
  description += path.string();
  description += "\": ";
  description += std::strerror(error);
  return failure(error, std::move(description));
}

FileStatus PosixFileLayer::writeFileAtomically(const fs::path& target, std::string_view bytes) {
  const fs::path directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  fs::path temporary = directory / temporaryName(target);
  {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // A writer killed before its rename leaves its temporary file behind, and a
    // later process can be given the same process id: take the next name.
    for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 64; ++attempt) {
      temporary = directory / temporaryName(target);
      fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    Descriptor file(fd);
    if (file.get() < 0) return FileStatus::fromErrno(errno, "cannot create", temporary);
    auto fail = [&](std::string_view operation) {
      const int error = errno;
      ::unlink(temporary.c_str());
      return FileStatus::fromErrno(error, operation, temporary);
    };
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t n = ::write(file.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write");
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (::fsync(file.get()) != 0) return fail("cannot flush");
    if (file.close() != 0) return fail("cannot close");
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return FileStatus::failure(error, "cannot rename \"" + temporary.string() + "\" to \"" + target.string() +
                                          "\": " + std::strerror(error));
  }
  // The new content is in place once the rename succeeded. A failed directory
  // flush only weakens durability across a power cut; reporting it as a failed
  // write would make callers believe the previous content is still there.
  (void)syncDirectory(directory);
  return FileStatus::success();
}

FileContent PosixFileLayer::readFile(const fs::path& path) {
  posix::WholeFile file = posix::readWholeFile(path);
  FileContent content;
  if (!file.ok()) {
    const char* operation = file.failedStep == posix::ReadStep::kOpen      ? "cannot open"
                            : file.failedStep == posix::ReadStep::kInspect ? "cannot inspect"
                                                                           : "cannot read";
    content.status = FileStatus::fromErrno(file.error, operation, path);
    return content;
  }
  content.bytes = std::move(file.bytes);
  return content;
}

FileStatus PosixFileLayer::removeFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return FileStatus::fromErrno(errno, "cannot remove", path);
  return FileStatus::success();
}

FileStatus PosixFileLayer::removeTree(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return FileStatus::fromErrno(ENOENT, "cannot remove", path);
  fs::remove_all(path, ec);
  if (ec) return fromErrorCode(ec, "cannot remove", path);
  return FileStatus::success();
}

FileStatus PosixFileLayer::createDirectories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fromErrorCode(ec, "cannot create directory", path);
  if (!fs::is_directory(path, ec)) return FileStatus::fromErrno(ENOTDIR, "cannot create directory", path);
  return FileStatus::success();
}

// Copies one entry of a tree to the new path `to`, directories recursively.
static FileStatus copyEntry(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return FileStatus::fromErrno(errno, "cannot inspect", from);
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return FileStatus::fromErrno(errno, "cannot read link", from);
    target.resize(static_cast<std::size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return FileStatus::fromErrno(errno, "cannot create link", to);
    return FileStatus::success();
  }
  if (S_ISDIR(info.st_mode)) {
    if (::mkdir(to.c_str(), info.st_mode & 07777) != 0) return FileStatus::fromErrno(errno, "cannot create directory", to);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
      if (FileStatus status = copyEntry(it->path(), to / it->path().filename()); !status.ok()) return status;
    }
    if (ec) return fromErrorCode(ec, "cannot list", from);
    // The entries must be on the disk before the copy is renamed into place.
    if (FileStatus synced = syncDirectory(to); !synced.ok()) return synced;
  } else if (S_ISREG(info.st_mode)) {
    FileStatus status = copyFileContent(from, to, info.st_mode & 07777);
    if (!status.ok()) return status;
  } else {
    return FileStatus::fromErrno(ENOTSUP, "cannot copy special file", from);
  }
  // Keep the modification time: the migration compares manifest times across copies.
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return FileStatus::fromErrno(errno, "cannot set the times of", to);
  }
  return FileStatus::success();
}

FileStatus PosixFileLayer::copyTree(const fs::path& from, const fs::path& to) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return FileStatus::fromErrno(EEXIST, "cannot copy to", to);
  FileStatus status = copyEntry(from, to);
  if (!status.ok()) {
    // A partial copy would pass for a complete directory later (the migration
    // copies only into a directory that does not exist), so it is taken away.
    std::error_code ec;
    fs::remove_all(to, ec);
  }
  return status;
}

FileStatus PosixFileLayer::renameDirectory(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
      // A file system without the no-replace flag: check first. The storage's
      // folders are changed by one process at a time, so nothing comes between.
      struct stat existing {};
      if (::lstat(to.c_str(), &existing) == 0) {
        error = EEXIST;
      } else if (::rename(from.c_str(), to.c_str()) == 0) {
        error = 0;
      } else {
        error = errno;
      }
    }
    if (error != 0) {
      return FileStatus::failure(error, "cannot rename \"" + from.string() + "\" to \"" + to.string() +
                                            "\": " + std::strerror(error));
    }
  }
  // As after a file write, the rename has happened once it returned; a failed
  // flush only weakens durability across a power cut.
  const fs::path toParent = to.parent_path().empty() ? fs::path(".") : to.parent_path();
  const fs::path fromParent = from.parent_path().empty() ? fs::path(".") : from.parent_path();
  (void)syncDirectory(toParent);
  if (fromParent != toParent) (void)syncDirectory(fromParent);
  return FileStatus::success();
}

FileStatus PosixFileLayer::setBackupExclusion(const fs::path& path, bool exclude) {
  const char value = exclude ? '1' : '0';
  const std::string name(kBackupExclusionAttribute);
  if (::setxattr(path.c_str(), name.c_str(), &value, 1, 0) != 0) {
    return FileStatus::fromErrno(errno, "cannot set the backup attribute of", path);
  }
  return FileStatus::success();
}

bool PosixFileLayer::isDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::file_time_type> PosixFileLayer::modificationTime(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
}

FileStatus ReadOnlyFileLayer::writeFileAtomically(const fs::path& target, std::string_view) {
  return readOnlyRefusal("cannot write", target);
}

FileContent ReadOnlyFileLayer::readFile(const fs::path& path) { return base_->readFile(path); }

FileStatus ReadOnlyFileLayer::removeFile(const fs::path& path) { return readOnlyRefusal("cannot remove", path); }

FileStatus ReadOnlyFileLayer::removeTree(const fs::path& path) { return readOnlyRefusal("cannot remove", path); }

FileStatus ReadOnlyFileLayer::createDirectories(const fs::path& path) {
  if (base_->isDirectory(path)) return FileStatus::success();
  return readOnlyRefusal("cannot create directory", path);
}

FileStatus ReadOnlyFileLayer::copyTree(const fs::path& from, const fs::path& to) {
  return readOnlyRefusal("cannot copy \"" + from.string() + "\" to", to);
}

FileStatus ReadOnlyFileLayer::renameDirectory(const fs::path& from, const fs::path& to) {
  return readOnlyRefusal("cannot rename \"" + from.string() + "\" to", to);
}

FileStatus ReadOnlyFileLayer::setBackupExclusion(const fs::path& path, bool) {
  return readOnlyRefusal("cannot set the backup attribute of", path);
}

bool ReadOnlyFileLayer::isDirectory(const fs::path& path) { return base_->isDirectory(path); }

std::optional<fs::file_time_type> ReadOnlyFileLayer::modificationTime(const fs::path& path) {
  return base_->modificationTime(path);
}

std::optional<long> temporaryFileWriter(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return std::nullopt;
  const std::size_t infix = name.find(kTemporaryInfix);
  if (infix == std::string_view::npos) return std::nullopt;
  const std::string_view target = name.substr(1, infix - 1);
  if (target != kManifestFileName && !isValueFileName(target)) return std::nullopt;
  const std::string_view rest = name.substr(infix + kTemporaryInfix.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !decimal(rest.substr(dash + 1))) return std::nullopt;
  return decimal(rest.substr(0, dash));
}

std::vector<std::string> removeLeftoverTemporaryFiles(FileLayer& files, const fs::path& directory) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::optional<long> writer = temporaryFileWriter(name);
    if (!writer || processRuns(*writer)) continue;
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    if (files.removeFile(it->path()).ok()) removed.push_back(name);
  }
  return removed;
}

}  // namespace quorvi::stringstore
