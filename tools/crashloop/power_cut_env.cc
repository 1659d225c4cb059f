/*
 * Models what a disk holds after a power cut for the files of one folder, kept as an on-disk
 * image: blobs of file bytes plus a MANIFEST naming each file's blob and counting flushes.
 * PowerCutEnv wraps another Env and mirrors calls on the folder: descriptors and mappings lead to
 * inodes, live_ gives each current name its inode, and durable_ holds the names as of the last
 * folder flush. A data or mapping flush fixes an inode's durable bytes, a folder flush fixes the
 * names, and both publish a new image, killing the process when the flush count equals
 * cutAfterFlush_. captureDiskImage and restoreDiskImage copy between a real folder and an image.
 */
#include "tools/crashloop/power_cut_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace quorvi::tools {

namespace {

namespace fs = std::filesystem;
using kvstore::Status;

constexpr const char* kManifest = "MANIFEST";

// The errno text of a failed step on `path`.
std::string failure(const char* step, const std::string& path, int error) {
  return std::string("cannot ") + step + " " + path + ": " + std::strerror(error);
}

// All bytes of `path`, or the error line.
std::optional<std::string> readFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = failure("open", path, errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = failure("read", path, errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// All bytes of the file open as `fd`, from its start, or the error line.
std::optional<std::string> readDescriptor(int fd, const std::string& path, std::string* error) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    // pread reads at an explicit offset, starting at 0 and advancing by what has been read,
    // without moving the descriptor's file position.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = failure("read", path, errno);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

// Makes `path` hold `bytes` (created or cut first); the error line, or "".
std::string writeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure("create", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 is reported as ENOSPC instead of being retried, so a full disk
      // cannot keep the loop spinning with nothing written.
      const int error = n == 0 ? ENOSPC : errno;
      ::close(fd);
      return failure("write", path, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return failure("close", path, errno);
  return "";
}

// Writes `text` to `path` through a temporary file renamed over it.
std::string replaceFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  if (std::string error = writeFile(temporary, text); !error.empty()) return error;
  // The rename replaces the old file in one step, so a kill leaves either the old or the new text;
  // neither the file nor the folder is flushed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failure("rename", temporary, errno);
  return "";
}

// MANIFEST text is one "flushes <n>" line followed by "<blob> <name>" lines; std::map keeps names
// sorted, so the same state always yields the same text.
struct Manifest {
  std::uint64_t flushes = 0;
  std::map<std::string, std::string> files;  // file name -> blob
};

std::optional<Manifest> readManifest(const std::string& image, std::string* error) {
  const std::optional<std::string> text = readFile(image + "/" + kManifest, error);
  if (!text) return std::nullopt;
  Manifest manifest;
  std::size_t start = 0;
  while (start < text->size()) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    const std::string line = text->substr(start, end - start);
    start = end + 1;
    const std::size_t space = line.find(' ');
    // The name is everything after the first space, so it may contain spaces, but neither part may
    // be empty; blobs written here start with c or w, so none is named "flushes". Example:
    // "flushes 3\nw12-4 data.log\n" gives flushes 3 and data.log -> w12-4.
    if (space == std::string::npos || space == 0 || space + 1 == line.size()) {
      *error = "malformed line in " + image + "/" + kManifest + ": " + line;
      return std::nullopt;
    }
    const std::string first = line.substr(0, space);
    const std::string rest = line.substr(space + 1);
    if (first == "flushes") {
      manifest.flushes = std::strtoull(rest.c_str(), nullptr, 10);
    } else {
      manifest.files[rest] = first;
    }
  }
  return manifest;
}

std::string manifestText(const Manifest& manifest) {
  std::string text = "flushes " + std::to_string(manifest.flushes) + "\n";
  for (const auto& [name, blob] : manifest.files) text += blob + " " + name + "\n";
  return text;
}

// Removes the blobs of `image` that `manifest` does not name.
void removeUnnamedBlobs(const std::string& image, const Manifest& manifest) {
  std::set<std::string> named;
  for (const auto& [name, blob] : manifest.files) named.insert(blob);
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(image, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != kManifest && !named.contains(name)) fs::remove(entry.path(), ec);
  }
}

// A lone "/" is kept; "/data/store//" becomes "/data/store", so a folder compares equal however
// many slashes end it.
std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// Every regular file gets a fresh blob named c<pid>-<n> and subfolders are skipped; the new
// MANIFEST has a flush count of 0, and only once it is in place are blobs it does not name
// removed, so a kill part way leaves the previous image whole.
void captureDiskImage(const std::string& folder, const std::string& image) {
  std::error_code ec;
  fs::create_directories(image, ec);
  if (ec) throw std::runtime_error("cannot make " + image + ": " + ec.message());
  Manifest manifest;
  std::size_t blob = 0;
  const std::string prefix = "c" + std::to_string(::getpid()) + "-";
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::string error;
    const std::optional<std::string> bytes = readFile(entry.path().string(), &error);
    if (!bytes) throw std::runtime_error(error);
    const std::string name = prefix + std::to_string(++blob);
    if (error = writeFile(image + "/" + name, *bytes); !error.empty()) throw std::runtime_error(error);
    manifest.files[entry.path().filename().string()] = name;
  }
  // directory_iterator reports a folder it cannot list through ec and yields no entries, so the
  // error is checked after the loop.
  if (ec) throw std::runtime_error("cannot list " + folder + ": " + ec.message());
  if (std::string error = replaceFile(image + "/" + kManifest, manifestText(manifest)); !error.empty()) {
    throw std::runtime_error(error);
  }
  removeUnnamedBlobs(image, manifest);
}

void restoreDiskImage(const std::string& image, const std::string& folder) {
  std::string error;
  const std::optional<Manifest> manifest = readManifest(image, &error);
  if (!manifest) throw std::runtime_error(error);
  std::error_code ec;
  std::vector<fs::path> present;
  // Entries are listed first and removed afterwards, so the folder is not changed while it is
  // being iterated.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    if (entry.is_regular_file(ec)) present.push_back(entry.path());
  }
  if (ec) throw std::runtime_error("cannot list " + folder + ": " + ec.message());
  for (const fs::path& path : present) {
    if (manifest->files.contains(path.filename().string())) continue;
    // remove returns false without an error when the file is already gone, which is accepted.
    if (!fs::remove(path, ec) && ec) throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
  }
  for (const auto& [name, blob] : manifest->files) {
    const std::optional<std::string> bytes = readFile(image + "/" + blob, &error);
    if (!bytes) throw std::runtime_error(error);
    if (error = writeFile(folder + "/" + name, *bytes); !error.empty()) throw std::runtime_error(error);
  }
}

std::uint64_t flushesOfDiskImage(const std::string& image) {
  std::string error;
  const std::optional<Manifest> manifest = readManifest(image, &error);
  // An image without a readable MANIFEST counts as 0 flushes, the same as a freshly captured one.
  return manifest ? manifest->flushes : 0;
}

PowerCutEnv::PowerCutEnv(std::string folder, std::string image, std::uint64_t cutAfterFlush, kvstore::Env* base)
    : EnvWrapper(base), folder_(withoutTrailingSlash(std::move(folder))), image_(std::move(image)),
      cutAfterFlush_(cutAfterFlush) {
  std::string error;
  const std::optional<Manifest> manifest = readManifest(image_, &error);
  if (!manifest) brokenModel(error);
  // The folder holds the image's files (the loop restored or captured it):
  // each is one inode, on disk under its name, its blob its flushed bytes.
  for (const auto& [name, blob] : manifest->files) {
    const std::optional<std::string> bytes = readFile(image_ + "/" + blob, &error);
    if (!bytes) brokenModel(error);
    // The image's blob name is kept, so publish reuses it instead of writing the bytes again until
    // this inode is flushed anew.
    const std::uint64_t inode = nextInode_++;
    inodes_[inode] = Inode{std::make_shared<const std::string>(*bytes), blob};
    live_[name] = inode;
    durable_[name] = inode;
  }
}

void PowerCutEnv::brokenModel(const std::string& what) const {
  // _exit ends the process at once with code 5, without destructors or atexit handlers; stderr is
  // unbuffered, so the line is out first.
  std::fprintf(stderr, "power cut model: %s\n", what.c_str());
  ::_exit(5);
}

std::uint64_t PowerCutEnv::inodeOfDescriptor(int fd) const {
  const auto found = descriptors_.find(fd);
  return found == descriptors_.end() ? 0 : found->second;
}

void PowerCutEnv::flushed(std::uint64_t inode, int fd, const std::string& path) {
  std::string error;
  std::optional<std::string> bytes = readDescriptor(fd, path, &error);
  if (!bytes) brokenModel(error);
  Inode& file = inodes_[inode];
  // The whole current file becomes the inode's durable bytes, and clearing the blob makes the next
  // publish write them under a new blob name.
  file.durable = std::make_shared<const std::string>(std::move(*bytes));
  file.blob.clear();
}

void PowerCutEnv::publish() {
  Manifest manifest;
  // Blobs are written before MANIFEST is replaced and stale ones removed only after, so a kill at
  // any point leaves a MANIFEST whose blobs all exist. Only names in durable_ are listed: a file
  // flushed before its folder is still absent from the image.
  manifest.flushes = ++flushes_;
  for (const auto& [name, inode] : durable_) {
    Inode& file = inodes_[inode];
    if (file.blob.empty()) {
      file.blob = "w" + std::to_string(::getpid()) + "-" + std::to_string(nextBlob_++);
      if (std::string error = writeFile(image_ + "/" + file.blob, file.durable ? *file.durable : std::string());
          !error.empty()) {
        brokenModel(error);
      }
    }
    manifest.files[name] = file.blob;
  }
  if (std::string error = replaceFile(image_ + "/" + kManifest, manifestText(manifest)); !error.empty()) {
    brokenModel(error);
  }
  // The kill comes after the new MANIFEST is in place, so the image holds exactly the state of
  // this flush.
  if (flushes_ == cutAfterFlush_) ::kill(::getpid(), SIGKILL);
  // Blobs of bytes no name holds any more are not needed by any later image
  // either: a later folder flush names an inode with the bytes it has then.
  std::set<std::string> kept;
  for (const auto& [inode, file] : inodes_) {
    if (!file.blob.empty()) kept.insert(file.blob);
  }
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(image_, ec)) {
    const std::string name = entry.path().filename().string();
    // Only blobs this process wrote are candidates, so captured blobs and those of other processes
    // stay even when no inode here holds them.
    if (name.starts_with("w" + std::to_string(::getpid()) + "-") && !kept.contains(name)) fs::remove(entry.path(), ec);
  }
}

Status PowerCutEnv::open(const std::string& path, bool create, int* fd) {
  struct stat before {};
  // Whether the file existed is taken before the base open, which may create it.
  const bool existed = ::stat(path.c_str(), &before) == 0;
  Status opened = base()->open(path, create, fd);
  if (!opened.ok() || kvstore::folderOf(path) != folder_) return opened;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = path.substr(folder_.size() + 1);
  auto found = live_.find(name);
  // Reopening a file that existed and is known shares its inode; anything else starts a new one.
  if (found == live_.end() || !existed) {
    // A file made now: empty on disk until it is flushed, and nameless there
    // until its folder is.
    const std::uint64_t inode = nextInode_++;
    inodes_[inode] = Inode{std::make_shared<const std::string>(), ""};
    found = live_.insert_or_assign(name, inode).first;
  }
  descriptors_[*fd] = found->second;
  return opened;
}

Status PowerCutEnv::close(int fd, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor leaves the map before the base close, so once its number can be reused no
    // stale entry points at the old inode.
    descriptors_.erase(fd);
  }
  return base()->close(fd, path);
}

Status PowerCutEnv::syncData(int fd, const std::string& path) {
  Status synced = base()->syncData(fd, path);
  if (!synced.ok()) return synced;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint64_t inode = inodeOfDescriptor(fd);
  // The model changes only after the real flush succeeded; untracked descriptors change nothing
  // and do not count as a flush.
  if (inode == 0) return synced;
  flushed(inode, fd, path);
  publish();
  return synced;
}

Status PowerCutEnv::map(int fd, const std::string& path, std::size_t length, void* hint, std::uint8_t** address) {
  Status mapped = base()->map(fd, path, length, hint, address);
  if (mapped.ok()) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Mappings are keyed by their start address, so only a sync given that same address is
    // recorded below.
    mappings_[*address] = fd;
  }
  return mapped;
}

Status PowerCutEnv::unmap(std::uint8_t* address, std::size_t length, const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mappings_.erase(address);
  }
  return base()->unmap(address, length, path);
}

Status PowerCutEnv::syncMapping(std::uint8_t* address, std::size_t length, bool wait, const std::string& path) {
  Status synced = base()->syncMapping(address, length, wait, path);
  // An asynchronous sync (wait false) does not count as a flush, as its bytes are not known to be
  // durable.
  if (!synced.ok() || !wait) return synced;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto mapping = mappings_.find(address);
  if (mapping == mappings_.end()) return synced;
  const std::uint64_t inode = inodeOfDescriptor(mapping->second);
  if (inode == 0) return synced;
  flushed(inode, mapping->second, path);
  publish();
  return synced;
}

Status PowerCutEnv::rename(const std::string& from, const std::string& to) {
  Status renamed = base()->rename(from, to);
  if (!renamed.ok()) return renamed;
  std::lock_guard<std::mutex> lock(mutex_);
  const bool fromHere = kvstore::folderOf(from) == folder_;
  const bool toHere = kvstore::folderOf(to) == folder_;
  std::uint64_t inode = 0;
  if (fromHere) {
    const auto found = live_.find(from.substr(folder_.size() + 1));
    if (found != live_.end()) {
      inode = found->second;
      // A rename changes only live_; until the folder is flushed, a cut finds files under the
      // names the last folder flush recorded.
      live_.erase(found);
    }
  }
  if (toHere) {
    if (inode == 0) {
      // A file from elsewhere: its bytes are not known to be on disk.
      inode = nextInode_++;
      inodes_[inode] = Inode{std::make_shared<const std::string>(), ""};
    }
    live_[to.substr(folder_.size() + 1)] = inode;
  }
  return renamed;
}

Status PowerCutEnv::remove(const std::string& path) {
  Status removed = base()->remove(path);
  if (!removed.ok() || kvstore::folderOf(path) != folder_) return removed;
  std::lock_guard<std::mutex> lock(mutex_);
  // As with rename, a name the last folder flush recorded stays in durable_, so a cut before the
  // next folder flush brings the file back with its last flushed bytes.
  live_.erase(path.substr(folder_.size() + 1));
  return removed;
}

Status PowerCutEnv::syncFolder(const std::string& folder) {
  Status synced = base()->syncFolder(folder);
  if (!synced.ok() || withoutTrailingSlash(folder) != folder_) return synced;
  std::lock_guard<std::mutex> lock(mutex_);
  // The folder flush fixes the current names, while each inode keeps the bytes of its own last
  // flush. Example: a new file written and synced is published without its name; after syncFolder
  // its blob is written and MANIFEST names it.
  durable_ = live_;
  publish();
  return synced;
}

}  // namespace quorvi::tools
