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

#include "util/posix/file_io.h"
#include "util/posix/unique_fd.h"
#include "stringstore/storage_format.h"
#include "stringstore/storage_log.h"

namespace quorvi::stringstore {
namespace fs = std::filesystem;
namespace {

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

FileStatus readOnlyRefusal(std::string_view operation, const fs::path& path) {
  return FileStatus::fromErrno(EROFS, operation, path);
}

fs::path folderOf(const fs::path& path) { return path.parent_path().empty() ? fs::path(".") : path.parent_path(); }

// The file work of the real layer. Every system call that FaultingFileLayer
// counts goes through one of the members below, which first asks `faults_`
// (when there is one) whether the call is to fail. The copy of a file and the
// flush of a folder are util/posix's, made through this class's system calls.
class Calls final : public posix::SystemCalls {
 public:
  explicit Calls(FaultingFileLayer* faults) : faults_(faults) {}

  FileStatus writeFileAtomically(const fs::path& target, std::string_view bytes);
  FileContent readFile(const fs::path& path);
  FileStatus removeFile(const fs::path& path);
  FileStatus removeTree(const fs::path& path);
  FileStatus createDirectories(const fs::path& path);
  FileStatus copyTree(const fs::path& from, const fs::path& to);
  FileStatus renameDirectory(const fs::path& from, const fs::path& to);
  FileStatus setBackupExclusion(const fs::path& path, bool exclude);

  // posix::SystemCalls, each one counted call. Every descriptor is opened with
  // O_CLOEXEC.
  int open(const char* path, int flags, mode_t mode) override {
    return gated([&] { return ::open(path, flags | O_CLOEXEC, mode); });
  }
  ssize_t read(int fd, void* buffer, std::size_t size) override {
    return gated([&] { return ::read(fd, buffer, size); });
  }
  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    return gated([&] { return ::write(fd, bytes, size); });
  }
  // Under FaultingFileLayer the flush is counted but not made: a sweep
  // simulates failing calls, not power cuts, and flushing every file of
  // thousands of runs would take minutes.
  int fsync(int fd) override {
    if (faults_ != nullptr) return gated([] { return 0; });
    return ::fsync(fd);
  }
  // Closes `fd` whatever happens; reports an injected failure as a failed close.
  int close(int fd) override {
    if (const int error = gate()) {
      ::close(fd);
      errno = error;
      return -1;
    }
    return ::close(fd);
  }

 private:
  // 0 when the next call is to be made; otherwise the errno it fails with.
  int gate() { return faults_ != nullptr ? faults_->admit() : 0; }
  // Runs `call` unless the gate fails it; a failed gate sets errno and gives -1.
  template <class Call>
  auto gated(Call&& call) -> decltype(call()) {
    if (const int error = gate()) {
      errno = error;
      return -1;
    }
    return call();
  }

  FileStatus syncDirectory(const fs::path& directory);
  // Flushes `directory` after a completed rename; a failure is logged, since the
  // change has happened and only its durability across a power cut is in doubt.
  void syncAfterRename(const fs::path& directory);
  FileStatus writeAll(int fd, std::string_view bytes, const fs::path& path);
  FileStatus copyFileContent(const fs::path& from, const fs::path& to, mode_t mode);
  FileStatus copyEntry(const fs::path& from, const fs::path& to);
  FileStatus removeEntry(const fs::path& path);
  // Removes the temporary file of a failed write; logs it when that fails.
  void discardTemporary(const fs::path& temporary);

  FaultingFileLayer* faults_;
};

FileStatus fromErrorCode(const std::error_code& ec, std::string_view operation, const fs::path& path) {
  const int error = ec.category() == std::generic_category() || ec.category() == std::system_category()
                        ? ec.value()
                        : EIO;
  return FileStatus::fromErrno(error, operation, path);
}

FileStatus Calls::syncDirectory(const fs::path& directory) {
  const posix::FolderSync sync = posix::syncFolder(directory, *this);
  if (sync.ok()) return FileStatus::success();
  const char* operation = sync.failedStep == posix::FolderSyncStep::kOpen    ? "cannot open directory"
                          : sync.failedStep == posix::FolderSyncStep::kFlush ? "cannot flush directory"
                                                                             : "cannot close directory";
  return FileStatus::fromErrno(sync.error, operation, directory);
}

void Calls::syncAfterRename(const fs::path& directory) {
  if (const FileStatus status = syncDirectory(directory); !status.ok()) {
    logReport(LogLevel::kError, "A rename in the string storage may not survive a power cut: " + status.description());
  }
}

void Calls::discardTemporary(const fs::path& temporary) {
  if (gated([&] { return ::unlink(temporary.c_str()); }) != 0 && errno != ENOENT) {
    logReport(LogLevel::kWarning, "Left a temporary file of a failed write behind: " +
                                      FileStatus::fromErrno(errno, "cannot remove", temporary).description());
  }
}

FileStatus Calls::writeAll(int fd, std::string_view bytes, const fs::path& path) {
  if (!posix::writeFully(fd, bytes, *this)) return FileStatus::fromErrno(errno, "cannot write", path);
  return FileStatus::success();
}

FileStatus Calls::writeFileAtomically(const fs::path& target, std::string_view bytes) {
  const fs::path directory = folderOf(target);
  fs::path temporary = directory / temporaryName(target);
  {
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    // A writer killed before its rename leaves its temporary file behind, and a
    // later process can be given the same process id: take the next name.
    for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 64; ++attempt) {
      temporary = directory / temporaryName(target);
      fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    }
    // Closes the descriptor uncounted on the failure paths: the clean-up after
    // a failure already reported.
    posix::UniqueFd file(fd);
    if (!file.valid()) return FileStatus::fromErrno(errno, "cannot create", temporary);
    FileStatus status = writeAll(file.get(), bytes, temporary);
    if (status.ok() && fsync(file.get()) != 0) {
      status = FileStatus::fromErrno(errno, "cannot flush", temporary);
    }
    if (status.ok() && close(file.release()) != 0) {
      status = FileStatus::fromErrno(errno, "cannot close", temporary);
    }
    if (!status.ok()) {
      discardTemporary(temporary);
      return status;
    }
  }
  if (gated([&] { return ::rename(temporary.c_str(), target.c_str()); }) != 0) {
    const int error = errno;
    discardTemporary(temporary);
    return FileStatus::failure(error, "cannot rename \"" + temporary.string() + "\" to \"" + target.string() +
                                          "\": " + std::strerror(error));
  }
  // The new content is in place once the rename succeeded; reporting a failed
  // flush as a failed write would make callers believe the previous content is
  // still there.
  syncAfterRename(directory);
  return FileStatus::success();
}

FileContent Calls::readFile(const fs::path& path) {
  FileContent content;
  if (const int error = gate()) {
    content.status = FileStatus::fromErrno(error, "cannot open", path);
    return content;
  }
  posix::WholeFile file = posix::readWholeFile(path);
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

FileStatus Calls::removeFile(const fs::path& path) {
  if (gated([&] { return ::unlink(path.c_str()); }) != 0) return FileStatus::fromErrno(errno, "cannot remove", path);
  return FileStatus::success();
}

FileStatus Calls::removeEntry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return FileStatus::fromErrno(errno, "cannot remove", path);
  if (!S_ISDIR(info.st_mode)) return removeFile(path);
  std::vector<fs::path> entries;
  {
    if (const int error = gate()) return FileStatus::fromErrno(error, "cannot list", path);
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (ec) return fromErrorCode(ec, "cannot list", path);
  }
  for (const fs::path& entry : entries) {
    if (FileStatus status = removeEntry(entry); !status.ok()) return status;
  }
  if (gated([&] { return ::rmdir(path.c_str()); }) != 0) return FileStatus::fromErrno(errno, "cannot remove", path);
  return FileStatus::success();
}

FileStatus Calls::removeTree(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return FileStatus::fromErrno(errno, "cannot remove", path);
  return removeEntry(path);
}

FileStatus Calls::createDirectories(const fs::path& path) {
  // Each missing folder from the outermost down, made one at a time.
  std::vector<fs::path> missing;
  for (fs::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat info {};
    if (::stat(p.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return FileStatus::fromErrno(ENOTDIR, "cannot create directory", p);
      break;
    }
    if (errno != ENOENT) return FileStatus::fromErrno(errno, "cannot create directory", p);
    missing.push_back(p);
    if (p == p.root_path() || p.parent_path() == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (gated([&] { return ::mkdir(it->c_str(), 0755); }) != 0 && errno != EEXIST) {
      return FileStatus::fromErrno(errno, "cannot create directory", *it);
    }
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return FileStatus::fromErrno(ENOTDIR, "cannot create directory", path);
  }
  return FileStatus::success();
}

// Copies one regular file's bytes to the new file `to`.
FileStatus Calls::copyFileContent(const fs::path& from, const fs::path& to, mode_t mode) {
  const posix::FileCopy copy = posix::copyFile(from, to, {.mode = mode}, *this);
  if (copy.ok()) return FileStatus::success();
  switch (copy.failedStep) {
    case posix::CopyStep::kOpenSource: return FileStatus::fromErrno(copy.error, "cannot open", from);
    case posix::CopyStep::kCreateTarget: return FileStatus::fromErrno(copy.error, "cannot create", to);
    case posix::CopyStep::kRead: return FileStatus::fromErrno(copy.error, "cannot read", from);
    case posix::CopyStep::kWrite: return FileStatus::fromErrno(copy.error, "cannot write", to);
    case posix::CopyStep::kFlush: return FileStatus::fromErrno(copy.error, "cannot flush", to);
    case posix::CopyStep::kCloseTarget: return FileStatus::fromErrno(copy.error, "cannot close", to);
    case posix::CopyStep::kCloseSource: return FileStatus::fromErrno(copy.error, "cannot close", from);
  }
  return FileStatus::fromErrno(copy.error, "cannot copy", from);
}

// Copies one entry of a tree to the new path `to`, directories recursively.
FileStatus Calls::copyEntry(const fs::path& from, const fs::path& to) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) return FileStatus::fromErrno(errno, "cannot inspect", from);
  if (S_ISLNK(info.st_mode)) {
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    const ssize_t n = gated([&] { return ::readlink(from.c_str(), target.data(), target.size()); });
    if (n < 0) return FileStatus::fromErrno(errno, "cannot read link", from);
    target.resize(static_cast<std::size_t>(n));
    if (gated([&] { return ::symlink(target.c_str(), to.c_str()); }) != 0) {
      return FileStatus::fromErrno(errno, "cannot create link", to);
    }
    return FileStatus::success();
  }
  if (S_ISDIR(info.st_mode)) {
    if (gated([&] { return ::mkdir(to.c_str(), info.st_mode & 07777); }) != 0) {
      return FileStatus::fromErrno(errno, "cannot create directory", to);
    }
    std::vector<fs::path> entries;
    {
      if (const int error = gate()) return FileStatus::fromErrno(error, "cannot list", from);
      std::error_code ec;
      for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
      if (ec) return fromErrorCode(ec, "cannot list", from);
    }
    for (const fs::path& entry : entries) {
      if (FileStatus status = copyEntry(entry, to / entry.filename()); !status.ok()) return status;
    }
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
  if (gated([&] { return ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW); }) != 0) {
    return FileStatus::fromErrno(errno, "cannot set the times of", to);
  }
  return FileStatus::success();
}

FileStatus Calls::copyTree(const fs::path& from, const fs::path& to) {
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return FileStatus::fromErrno(EEXIST, "cannot copy to", to);
  FileStatus status = copyEntry(from, to);
  if (!status.ok() && ::lstat(to.c_str(), &existing) == 0) {
    // A partial copy would pass for a complete directory later (the migration
    // copies only into a directory that does not exist), so it is taken away.
    if (const FileStatus removed = removeEntry(to); !removed.ok()) {
      logReport(LogLevel::kWarning, "Left part of a failed copy behind: " + removed.description());
    }
  }
  return status;
}

FileStatus Calls::renameDirectory(const fs::path& from, const fs::path& to) {
  if (gated([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); }) != 0) {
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
  // As after a file write, the rename has happened once it returned.
  const fs::path toParent = folderOf(to);
  const fs::path fromParent = folderOf(from);
  syncAfterRename(toParent);
  if (fromParent != toParent) syncAfterRename(fromParent);
  return FileStatus::success();
}

FileStatus Calls::setBackupExclusion(const fs::path& path, bool exclude) {
  const char value = exclude ? '1' : '0';
  const std::string name(kBackupExclusionAttribute);
  if (gated([&] { return ::setxattr(path.c_str(), name.c_str(), &value, 1, 0); }) != 0) {
    return FileStatus::fromErrno(errno, "cannot set the backup attribute of", path);
  }
  return FileStatus::success();
}

bool isDirectoryAt(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::file_time_type> modificationTimeOf(const fs::path& path) {
  std::error_code ec;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return time;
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
  return Calls(nullptr).writeFileAtomically(target, bytes);
}
FileContent PosixFileLayer::readFile(const fs::path& path) { return Calls(nullptr).readFile(path); }
FileStatus PosixFileLayer::removeFile(const fs::path& path) { return Calls(nullptr).removeFile(path); }
FileStatus PosixFileLayer::removeTree(const fs::path& path) { return Calls(nullptr).removeTree(path); }
FileStatus PosixFileLayer::createDirectories(const fs::path& path) { return Calls(nullptr).createDirectories(path); }
FileStatus PosixFileLayer::copyTree(const fs::path& from, const fs::path& to) {
  return Calls(nullptr).copyTree(from, to);
}
FileStatus PosixFileLayer::renameDirectory(const fs::path& from, const fs::path& to) {
  return Calls(nullptr).renameDirectory(from, to);
}
FileStatus PosixFileLayer::setBackupExclusion(const fs::path& path, bool exclude) {
  return Calls(nullptr).setBackupExclusion(path, exclude);
}
bool PosixFileLayer::isDirectory(const fs::path& path) { return isDirectoryAt(path); }
std::optional<fs::file_time_type> PosixFileLayer::modificationTime(const fs::path& path) {
  return modificationTimeOf(path);
}

void FaultingFileLayer::failAt(std::uint64_t position, int error, Persistence persistence) {
  armed_ = true;
  position_ = position;
  error_ = error;
  persistence_ = persistence;
}

int FaultingFileLayer::admit() {
  const std::uint64_t call = calls_++;
  if (!armed_ || call < position_ || (call > position_ && persistence_ == Persistence::kOnce)) return 0;
  ++failures_;
  return error_;
}

FileStatus FaultingFileLayer::writeFileAtomically(const fs::path& target, std::string_view bytes) {
  return Calls(this).writeFileAtomically(target, bytes);
}
FileContent FaultingFileLayer::readFile(const fs::path& path) { return Calls(this).readFile(path); }
FileStatus FaultingFileLayer::removeFile(const fs::path& path) { return Calls(this).removeFile(path); }
FileStatus FaultingFileLayer::removeTree(const fs::path& path) { return Calls(this).removeTree(path); }
FileStatus FaultingFileLayer::createDirectories(const fs::path& path) { return Calls(this).createDirectories(path); }
FileStatus FaultingFileLayer::copyTree(const fs::path& from, const fs::path& to) {
  return Calls(this).copyTree(from, to);
}
FileStatus FaultingFileLayer::renameDirectory(const fs::path& from, const fs::path& to) {
  return Calls(this).renameDirectory(from, to);
}
FileStatus FaultingFileLayer::setBackupExclusion(const fs::path& path, bool exclude) {
  return Calls(this).setBackupExclusion(path, exclude);
}
bool FaultingFileLayer::isDirectory(const fs::path& path) { return isDirectoryAt(path); }
std::optional<fs::file_time_type> FaultingFileLayer::modificationTime(const fs::path& path) {
  return modificationTimeOf(path);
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
    if (const FileStatus status = files.removeFile(it->path()); status.ok()) {
      removed.push_back(name);
    } else if (status.error() != ENOENT) {
      logReport(LogLevel::kWarning, "Left a temporary file of an ended writer behind: " + status.description());
    }
  }
  return removed;
}

}  // namespace quorvi::stringstore
