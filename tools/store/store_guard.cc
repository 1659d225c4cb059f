/*
 * Guards the writing commands of the store tool before they touch a store. It finds other
 * processes that map the store's files, makes flushed backup copies, creates the target folder,
 * locks the root and refuses files reached through symbolic links. processesMapping matches device
 * and inode pairs from stat against each line of /proc/<pid>/maps, and describe turns the result
 * into one line. backupFiles and backupFolder flush each copy and its folder, and remove the
 * copies again on any failure. lockRoot keeps one open descriptor per root in a process-wide map,
 * so later calls for the same root reuse it.
 */
#include "tools/store/store_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>

#include "util/posix/file_io.h"

namespace quorvi::tools {
namespace {

namespace fs = std::filesystem;

// Identifies a file by its device's major and minor numbers and its inode, the form both stat and
// /proc/<pid>/maps give; the ordering lets it key a std::set.
struct FileId {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long inode = 0;
  bool operator<(const FileId& o) const {
    return std::tie(major, minor, inode) < std::tie(o.major, o.minor, o.inode);
  }
};

std::string commandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(in, name) || name.empty()) return "?";
  return name;
}

// Copies `from` to `to` (which must not exist) and flushes it. A failed copy
// is removed again; when even that fails, `error` says so too.
bool copyFile(const fs::path& from, const fs::path& to, std::string& error) {
  const posix::FileCopy copy = posix::copyFile(from, to);
  if (copy.ok()) return true;
  switch (copy.failedStep) {
    case posix::CopyStep::kOpenSource:
    case posix::CopyStep::kRead:
    case posix::CopyStep::kCloseSource: error = "cannot read " + from.string(); break;
    case posix::CopyStep::kCreateTarget: error = "cannot create " + to.string(); break;
    case posix::CopyStep::kWrite:
    case posix::CopyStep::kCloseTarget: error = "cannot write " + to.string(); break;
    case posix::CopyStep::kFlush: error = "cannot flush " + to.string(); break;
  }
  error += ": ";
  error += std::strerror(copy.error);
  // Nothing is unlinked when opening the source or creating the target failed: no copy was made,
  // and a target that already existed is not this call's to remove.
  if (copy.failedStep != posix::CopyStep::kOpenSource && copy.failedStep != posix::CopyStep::kCreateTarget &&
      ::unlink(to.c_str()) != 0 && errno != ENOENT) {
    error += " (the partial copy " + to.string() + " is left: " + std::strerror(errno) + ")";
  }
  return false;
}

// Flushes the names in `folder` to the disk. False with `error` on failure.
bool syncFolder(const fs::path& folder, std::string& error) {
  const posix::FolderSync sync = posix::syncFolder(folder);
  if (sync.ok()) return true;
  error = std::string(sync.failedStep == posix::FolderSyncStep::kOpen    ? "cannot open "
                      : sync.failedStep == posix::FolderSyncStep::kFlush ? "cannot flush "
                                                                         : "cannot close ") +
          folder.string() + ": " + std::strerror(sync.error);
  return false;
}

}  // namespace

std::vector<MappingProcess> processesMapping(const std::vector<fs::path>& paths) {
  std::set<FileId> wanted;
  for (const auto& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    // stat follows symbolic links, so a path given as a link matches mappings of the file it leads
    // to; a path that cannot be stat'ed adds nothing.
    wanted.insert(FileId{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long>(st.st_ino)});
  }
  std::vector<MappingProcess> found;
  if (wanted.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries whose whole name parses as a positive number are processes; names such as
    // "self" fail the end check, and this process is left out.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    // A maps file that cannot be opened (another user's process, or one that has exited) yields no
    // lines, so that process is skipped without a word.
    std::ifstream maps("/proc/" + std::string(entry->d_name) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      // address perms offset dev inode path
      char device[32] = {};
      unsigned long inode = 0;
      // The fourth field is the device and the fifth the inode; inode 0 marks an anonymous mapping
      // such as the heap, which cannot be one of the files.
      if (std::sscanf(line.c_str(), "%*s %*s %*s %31s %lu", device, &inode) != 2 || inode == 0) continue;
      unsigned devMajor = 0, devMinor = 0;
      // The device is printed as hex major:minor, so "08:01" reads as major 8, minor 1, matching
      // major() and minor() of st_dev.
      if (std::sscanf(device, "%x:%x", &devMajor, &devMinor) != 2) continue;
      if (wanted.count(FileId{devMajor, devMinor, inode}) != 0) {
        found.push_back(MappingProcess{static_cast<pid_t>(pid), commandName(static_cast<pid_t>(pid))});
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

std::string describe(const std::vector<MappingProcess>& processes) {
  std::string text;
  for (const auto& p : processes) {
    if (!text.empty()) text += ", ";
    text += "pid " + std::to_string(p.pid) + " (" + p.name + ")";
  }
  return text;
}

std::string backupSuffix(const std::vector<fs::path>& taken) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc {};
  ::gmtime_r(&now, &utc);
  // UTC, so the suffix does not depend on the local zone and suffixes sort by time.
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = std::string(".backup-") + stamp;
  // Tries the bare stamp first, then "-1", "-2" and so on; a suffix is free only if no path in
  // `taken` with it appended exists, a dangling link included, and the loop ends only on a free
  // one.
  for (int n = 0;; ++n) {
    const std::string suffix = n == 0 ? base : base + "-" + std::to_string(n);
    bool free = true;
    for (const auto& path : taken) {
      std::error_code ec;
      if (fs::exists(fs::symlink_status(path.string() + suffix, ec))) free = false;
    }
    if (free) return suffix;
  }
}

std::optional<std::vector<fs::path>> backupFiles(const std::vector<std::pair<fs::path, fs::path>>& copies,
                                                 std::string& error) {
  std::vector<fs::path> made;
  for (const auto& [file, copy] : copies) {
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    const bool copied = copyFile(file, copy, error);
    // The copy is recorded before its folder is flushed, so a failed flush removes it along with
    // the earlier copies.
    if (copied) made.push_back(copy);
    // A copy whose name may not survive a power cut is no backup to write the
    // store over.
    if (!copied || !syncFolder(copy.parent_path(), error)) {
      for (const auto& m : made) {
        if (::unlink(m.c_str()) != 0 && errno != ENOENT) {
          error += " (the copy " + m.string() + " is left: " + std::strerror(errno) + ")";
        }
      }
      return std::nullopt;
    }
  }
  return made;
}

std::optional<fs::path> backupFolder(const fs::path& directory, const std::string& suffix, std::string& error) {
  const fs::path copy = directory.string() + suffix;
  if (::mkdir(copy.c_str(), 0700) != 0) {
    error = "cannot create " + copy.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Takes away what was made after a failure; says so in `error` when that fails.
  const auto discard = [&copy, &error] {
    std::error_code removeError;
    fs::remove_all(copy, removeError);
    if (removeError) error += " (the partial copy " + copy.string() + " is left: " + removeError.message() + ")";
    return std::nullopt;
  };
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    std::error_code typeError;
    // Subfolders and other non-regular entries are left out; is_regular_file follows links, so a
    // link to a regular file is copied as that file's bytes.
    if (!entry.is_regular_file(typeError)) continue;
    if (!copyFile(entry.path(), copy / entry.path().filename(), error)) return discard();
  }
  if (ec) {
    error = "cannot read " + directory.string() + ": " + ec.message();
    return discard();
  }
  // Flushing the new folder makes its file names durable; flushing its parent makes the new
  // folder's own name durable.
  if (!syncFolder(copy, error) || !syncFolder(copy.parent_path(), error)) return discard();
  return copy;
}

fs::path firstMissingFolder(const fs::path& path) {
  const fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
  fs::path walked;
  for (const auto& part : absolute.lexically_normal()) {
    walked /= part;
    // A trailing separator yields an empty last part, which names no folder. Example: for
    // "/srv/data/kv" with /srv present and /srv/data missing, the walk stats "/", "/srv", then
    // "/srv/data" and returns that.
    if (part.empty()) continue;
    struct stat st {};
    if (::stat(walked.c_str(), &st) != 0) return walked;
  }
  return {};
}

std::optional<std::string> prepareFolder(const fs::path& folder, bool createParents) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder";
    return std::nullopt;
  }
  if (errno != ENOENT) return "cannot use " + folder.string() + ": " + std::strerror(errno);
  if (createParents) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    return std::nullopt;
  }
  const fs::path missing = firstMissingFolder(folder);
  fs::path normal = (folder.is_absolute() ? folder : fs::current_path() / folder).lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  // The folder itself may be the first missing one, meaning its parent exists and one mkdir makes
  // it. Example: for "/srv/dta/kv" with "/srv/dta" missing, missing is "/srv/dta", unequal to the
  // folder, so nothing is created.
  if (!missing.empty() && missing != normal) {
    return "folder " + missing.string() + " does not exist, so " + folder.string() +
           " was not created (a typo in the path?); give --create to make every missing folder";
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return "cannot create " + folder.string() + ": " + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<std::string> lockRoot(const fs::path& root, bool exclusive) {
  struct Held {
    int fd = -1;
    bool exclusive = false;
  };
  // Held for the life of the process: the descriptors close at exit.
  static std::map<std::string, Held> held;
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(root, ec);
  // Keyed by the resolved path so two spellings of one root share a descriptor, or by the path as
  // given when resolution fails; operator[] adds an entry with fd -1 on first use.
  Held& lock = held[(ec ? root : canonical).string()];
  if (lock.fd >= 0 && (lock.exclusive || !exclusive)) return std::nullopt;
  if (lock.fd < 0) {
    lock.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock.fd < 0) return "cannot lock " + root.string() + ": " + std::strerror(errno);
  }
  int result;
  do {
    // Calling flock again on the same descriptor converts the lock held through it, so shared
    // becomes exclusive; flock waits until granted, and an interruption by a signal is retried.
    result = ::flock(lock.fd, exclusive ? LOCK_EX : LOCK_SH);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return "cannot lock " + root.string() + ": " + std::strerror(errno);
  lock.exclusive = exclusive;
  return std::nullopt;
}

std::optional<std::string> linkedStoreFile(const fs::path& root, const std::vector<fs::path>& files) {
  std::error_code ec;
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return "cannot resolve " + root.string() + ": " + ec.message();
  for (const fs::path& file : files) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return "cannot look at " + file.string() + ": " + std::strerror(errno);
    } else if (S_ISLNK(st.st_mode)) {
      const fs::path target = fs::read_symlink(file, ec);
      return file.string() + " is a symbolic link to " + (ec ? "a target that cannot be read" : target.string());
    }
    // A folder on the way (the folder of digest names, say) may be a link.
    const fs::path folder = fs::canonical(file.parent_path(), ec);
    if (ec) continue;  // not there yet: the store makes it inside the root
    // Example: with root "/var/kv", a parent resolving to "/var/kv/sub" gives "sub" and passes,
    // one resolving to "/tmp/x" gives "../../tmp/x" and is refused; an empty result means no
    // relative path exists.
    const fs::path inside = folder.lexically_relative(realRoot);
    if (inside.empty() || *inside.begin() == "..") {
      return file.string() + " lies in " + folder.string() + ", outside the root " + realRoot.string() +
             " (a folder on the way is a symbolic link)";
    }
  }
  return std::nullopt;
}

}  // namespace quorvi::tools
